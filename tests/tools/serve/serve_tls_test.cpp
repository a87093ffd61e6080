// earbench-serve over HTTPS: the organiser's certificate, or one made here and kept in a file,
// and every way the files given can be unusable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <gnutls/x509.h>

#include "harness.h"
#include "serve_support.h"

namespace {

class TlsTest : public ::testing::Test {
protected:
    // One demo test is made for the whole suite under folder/test, so the PEM files written at the
    // folder's root sit beside the served folder and not inside it.
    static void SetUpTestSuite()
    {
        folder = new TempFolder;
        std::string log;
        make_test(folder->path() + "/test", log);
    }
    static void TearDownTestSuite() { delete folder; }
    static std::string test_folder() { return folder->path() + "/test"; }
    static TempFolder *folder;
};
TempFolder *TlsTest::folder;

// Parses DER and asks GnuTLS whether the certificate matches NAME; a failed import counts as not
// covered.
bool covers(const std::string &der, const char *name)
{
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d = {(unsigned char *)der.data(), (unsigned)der.size()};
    bool covered = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) >= 0 && gnutls_x509_crt_check_hostname(crt, name);
    gnutls_x509_crt_deinit(crt);
    return covered;
}

// The fingerprint the server printed on start.
std::string printed_fingerprint(const Server &server)
{
    // When "fingerprint" is missing, the search for " is " starts at npos and also fails, so the
    // result is "".
    size_t at = server.out().find("fingerprint");
    at = server.out().find(" is ", at);
    return at == std::string::npos ? "" : server.out().substr(at + 4, server.out().find('\n', at) - at - 4);
}

TEST_F(TlsTest, AMadeCertificateServesTheTestAndIsKeptForTheNextStart)
{
    std::string kept = folder->path() + "/made.pem";
    std::string fingerprint;
    {
        Server server(test_folder(), {"--tls-self-signed", kept, "--tls-name", "listening.example"});
        ASSERT_GT(server.port(), 0) << server.log();
        // The address printed uses the --tls-name host together with the port the server chose.
        EXPECT_EQ(server.url(), "https://listening.example:" + std::to_string(server.port()) + "/");
        EXPECT_EQ(server.out().compare(0, 13, "Open https://"), 0) << "the first line: " << server.out();
        fingerprint = printed_fingerprint(server);
        TlsReply r = tls_get(server.port(), "listening.example", "/api/test");
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.reply.status, 200);
        EXPECT_NE(r.reply.body.find("\"title\":\"demo\""), std::string::npos) << r.reply.body;
        // The fingerprint printed at start matches the SHA-256 of the certificate actually served.
        EXPECT_EQ(r.fingerprint, fingerprint) << server.out();
        // Besides the name given, the certificate covers the loopback names, so this machine can
        // reach it directly.
        for (const char *name : {"listening.example", "localhost", "127.0.0.1", "::1"})
            EXPECT_TRUE(covers(r.certificate, name)) << name;
        EXPECT_FALSE(covers(r.certificate, "other.example"));
    }
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key is the organiser's alone";
    {
        // A second start with the same file and name reuses the certificate: same fingerprint, and
        // no message about a new one.
        Server again(test_folder(), {"--tls-self-signed", kept, "--tls-name", "listening.example"});
        EXPECT_EQ(printed_fingerprint(again), fingerprint) << "reused on the next start";
        EXPECT_EQ(again.log().find("new one"), std::string::npos) << again.log();
    }
    {
        // A name the kept certificate does not cover makes a new one, with a new fingerprint.
        Server renamed(test_folder(), {"--tls-self-signed", kept, "--tls-name", "moved.example"});
        std::string remade = printed_fingerprint(renamed);
        EXPECT_NE(remade, fingerprint);
        EXPECT_NE(renamed.log().find("does not cover moved.example; a new one is made"), std::string::npos)
            << renamed.log();
        TlsReply r = tls_get(renamed.port(), "moved.example", "/api/test");
        EXPECT_EQ(r.fingerprint, remade);
        EXPECT_TRUE(covers(r.certificate, "moved.example"));
    }
}

TEST_F(TlsTest, TheOrganisersCertificateAndKeyServeTheTest)
{
    // A made certificate's file holds both, so it serves as the organiser's files too.
    std::string pair = folder->path() + "/pair.pem";
    {
        // Starting and at once stopping a server leaves the made file behind for the next server
        // to use.
        Server maker(test_folder(), {"--tls-self-signed", pair, "--tls-name", "organiser.example"});
    }
    Server server(test_folder(), {"--tls-cert", pair, "--tls-key", pair});
    ASSERT_GT(server.port(), 0) << server.log();
    EXPECT_EQ(server.url(), "https://organiser.example:" + std::to_string(server.port()) + "/");
    TlsReply r = tls_get(server.port(), "organiser.example", "/files/config.txt");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.header("cross-origin-opener-policy"), "same-origin");
    // Plain HTTP on the HTTPS port gets no answer, and the server goes on.
    EXPECT_EQ(get(server.port(), "/api/test").status, 0);
    EXPECT_EQ(tls_get(server.port(), "organiser.example", "/api/test").reply.status, 200);
}

TEST_F(TlsTest, UnusableFilesStopTheStartWithOneLine)
{
    std::string a = folder->path() + "/a.pem", b = folder->path() + "/b.pem";
    {
        // Two separate made files give two certificates with different keys, which the mismatch
        // case needs.
        Server make_a(test_folder(), {"--tls-self-signed", a});
        Server make_b(test_folder(), {"--tls-self-signed", b});
    }
    std::string text = read_file(a);
    // In a made file the key comes first, so splitting at the certificate's BEGIN line separates
    // key from certificate.
    std::string key_a = text.substr(0, text.find("-----BEGIN CERTIFICATE"));
    std::string cert_a = text.substr(text.find("-----BEGIN CERTIFICATE"));
    std::string cert_b = read_file(b).substr(read_file(b).find("-----BEGIN CERTIFICATE"));
    folder->write("key_a.pem", key_a);
    folder->write("cert_a.pem", cert_a);
    folder->write("cert_b.pem", cert_b);
    folder->write("empty.pem", "");
    folder->write("notes.txt", "my own notes\n");
    // Half a certificate with an END line added, so the PEM form is there but its contents are not
    // whole.
    std::string cut = cert_a.substr(0, cert_a.size() / 2) + "\n-----END CERTIFICATE-----\n";
    folder->write("cut.pem", cut);
    // f ends with "/", so "--tls-cert f" names the folder itself, the "not a regular file" case.
    std::string f = folder->path() + "/";
    struct Case {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--tls-cert", f + "missing.pem", "--tls-key", f + "key_a.pem"}, "missing.pem: No such file"},
        {{"--tls-cert", f + "empty.pem", "--tls-key", f + "key_a.pem"}, "empty.pem: no certificate in PEM form"},
        {{"--tls-cert", f + "key_a.pem", "--tls-key", f + "key_a.pem"}, "key_a.pem: no certificate in PEM form"},
        {{"--tls-cert", f + "cert_a.pem", "--tls-key", f + "cert_a.pem"}, "cert_a.pem: no private key in PEM form"},
        {{"--tls-cert", f + "cert_b.pem", "--tls-key", f + "key_a.pem"}, "the key is not the certificate's key"},
        {{"--tls-cert", f + "cut.pem", "--tls-key", f + "key_a.pem"}, "no certificate in PEM form"},
        {{"--tls-cert", f, "--tls-key", f + "key_a.pem"}, "not a regular file"},
        {{"--tls-self-signed", f + "notes.txt"}, "notes.txt: not a certificate and key that earbench-serve made"},
        {{"--tls-self-signed", f + "cert_b.pem"}, "cert_b.pem: not a certificate and key that earbench-serve made"},
        {{"--tls-self-signed", f + "no-such-folder/made.pem"}, "cannot write"},
        {{"--tls-cert", f + "cert_a.pem"}, "--tls-cert and --tls-key go together"},
        {{"--tls-name", "x.example"}, "--tls-name names a host in the certificate --tls-self-signed makes"},
        {{"--tls-self-signed", f + "x.pem", "--tls-name", "bad name"}, "--tls-name takes a host name"},
    };
    // In each case the server must quit at start with exit status 2, never print an address, write
    // exactly one line to standard error and leave the files as they were; the snapshot covers the
    // demo test and every PEM file, so the "cannot write" case is checked too.
    for (const Case &c : cases) {
        auto before = snapshot(folder->path());
        Server server(test_folder(), c.args);
        EXPECT_EQ(server.stop(), 2) << c.said;
        EXPECT_EQ(server.port(), 0) << c.said;
        std::string log = server.log();
        EXPECT_NE(log.find(c.said), std::string::npos) << c.said << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line: " << log;
        EXPECT_TRUE(snapshot(folder->path()) == before) << c.said << ": a file was written";
    }
}

} // namespace
