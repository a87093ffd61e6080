#include "tls.h"
#include "output_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace serve {

namespace {

const char *const MADE_HERE = "earbench-serve self-signed";  // the common name of a certificate made here
const long DAY = 24 * 3600;
const long MADE_VALIDITY = 365 * DAY;  // within what every browser takes from a server
const size_t PEM_FILE_MAX = 1 << 20;

struct CertList {
    gnutls_x509_crt_t *certs = nullptr;
    unsigned count = 0;
    ~CertList()
    {
        for (unsigned i = 0; i < count; i++)
            gnutls_x509_crt_deinit(certs[i]);
        gnutls_free(certs);
    }
};

struct PrivateKey {
    gnutls_x509_privkey_t key = nullptr;
    PrivateKey() { gnutls_x509_privkey_init(&key); }
    ~PrivateKey() { gnutls_x509_privkey_deinit(key); }
};

struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    Certificate() { gnutls_x509_crt_init(&crt); }
    ~Certificate() { gnutls_x509_crt_deinit(crt); }
};

gnutls_datum_t datum_of(const std::string &text)
{
    return {(unsigned char *)text.data(), (unsigned)text.size()};
}

std::string taken_string(gnutls_datum_t &d)
{
    std::string text((const char *)d.data, d.size);
    gnutls_free(d.data);
    return text;
}

bool read_pem_file(const std::string &path, std::string &text, std::string &error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || (size_t)st.st_size > PEM_FILE_MAX) {
        close(fd);
        error = path + ": not a PEM file (" + (S_ISREG(st.st_mode) ? "over 1 MiB" : "not a regular file") + ")";
        return false;
    }
    text.resize((size_t)st.st_size);
    text.resize(read_at(fd, 0, &text[0], text.size()));
    close(fd);
    return true;
}

// Every PEM block whose label contains WHAT ("CERTIFICATE", "PRIVATE KEY"), in order.
std::string pem_blocks(const std::string &text, const char *what)
{
    std::string found;
    size_t at = 0;
    while ((at = text.find("-----BEGIN ", at)) != std::string::npos) {
        size_t label_end = text.find("-----", at + 11);
        if (label_end == std::string::npos)
            break;
        std::string label = text.substr(at + 11, label_end - at - 11);
        std::string end_line = "-----END " + label + "-----";
        size_t end = text.find(end_line, label_end);
        if (end == std::string::npos)
            break;
        end += end_line.size();
        if (label.find(what) != std::string::npos)
            found += text.substr(at, end - at) + "\n";
        at = end;
    }
    return found;
}

std::string fingerprint_of(gnutls_x509_crt_t crt)
{
    unsigned char digest[32];
    size_t size = sizeof digest;
    if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &size) < 0)
        return "";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        char hex[4];
        snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
        text += hex;
    }
    return text;
}

std::string common_name(gnutls_x509_crt_t crt)
{
    char name[256];
    size_t size = sizeof name;
    if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size) < 0)
        return "";
    return std::string(name, size);
}

// The first DNS name the certificate names that is no wildcard: the host a listener opens.
std::string first_host_name(gnutls_x509_crt_t crt)
{
    for (unsigned seq = 0;; seq++) {
        char name[256];
        size_t size = sizeof name;
        int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, name, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            return "";
        if (type == GNUTLS_SAN_DNSNAME && name[0] != '*')
            return std::string(name, size);
    }
}

// The certificates and key in CERT_PEM and KEY_PEM checked as a pair, the way the server's TLS
// will load them.
bool check_pair(const std::string &cert_pem, const std::string &key_pem, std::string &error)
{
    gnutls_certificate_credentials_t credentials;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
        error = "no memory for the certificate";
        return false;
    }
    gnutls_datum_t cert = datum_of(cert_pem), key = datum_of(key_pem);
    int result = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(credentials);
    if (result < 0) {
        error = result == GNUTLS_E_CERTIFICATE_KEY_MISMATCH ? "the key is not the certificate's key"
                                                             : gnutls_strerror(result);
        return false;
    }
    return true;
}

bool import_certificates(const std::string &pem, CertList &list)
{
    gnutls_datum_t d = datum_of(pem);
    return !pem.empty() && gnutls_x509_crt_list_import2(&list.certs, &list.count, &d, GNUTLS_X509_FMT_PEM, 0) >= 0 &&
           list.count > 0;
}

std::string date_text(time_t when)
{
    char text[32];
    struct tm tm;
    strftime(text, sizeof text, "%Y-%m-%d", gmtime_r(&when, &tm));
    return text;
}

// What of NAMES the certificate does not cover, or "" when it covers them all.
std::string uncovered(gnutls_x509_crt_t crt, const MachineNames &names)
{
    for (const std::string &name : names.names)
        if (!gnutls_x509_crt_check_hostname2(crt, name.c_str(), GNUTLS_VERIFY_DO_NOT_ALLOW_WILDCARDS))
            return name;
    for (const std::string &address : names.addresses) {
        unsigned char raw[16];
        bool v4 = inet_pton(AF_INET, address.c_str(), raw) == 1;
        if (!v4 && inet_pton(AF_INET6, address.c_str(), raw) != 1)
            continue;
        if (!gnutls_x509_crt_check_ip(crt, raw, v4 ? 4 : 16, 0))
            return address;
    }
    return "";
}

bool add_alt_names(gnutls_x509_crt_t crt, const MachineNames &names)
{
    for (const std::string &name : names.names)
        if (gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), (unsigned)name.size(),
                                                 GNUTLS_FSAN_APPEND) < 0)
            return false;
    for (const std::string &address : names.addresses) {
        unsigned char raw[16];
        bool v4 = inet_pton(AF_INET, address.c_str(), raw) == 1;
        if (!v4 && inet_pton(AF_INET6, address.c_str(), raw) != 1)
            continue;
        if (gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, v4 ? 4 : 16, GNUTLS_FSAN_APPEND) < 0)
            return false;
    }
    return true;
}

// A new key and a certificate signed with it for NAMES, as PEM (the key first).
bool make_self_signed(const MachineNames &names, std::string &pem, std::string &error)
{
    PrivateKey key;
    Certificate cert;
    unsigned char serial[16];
    time_t now = time(nullptr);
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive number
    gnutls_datum_t key_out, cert_out;
    bool made =
        gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) >= 0 &&
        gnutls_x509_crt_set_version(cert.crt, 3) >= 0 && gnutls_x509_crt_set_serial(cert.crt, serial, sizeof serial) >= 0 &&
        gnutls_x509_crt_set_activation_time(cert.crt, now - DAY) >= 0 &&  // listeners' clocks may be behind
        gnutls_x509_crt_set_expiration_time(cert.crt, now + MADE_VALIDITY) >= 0 &&
        gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, MADE_HERE, strlen(MADE_HERE)) >= 0 &&
        gnutls_x509_crt_set_key(cert.crt, key.key) >= 0 && add_alt_names(cert.crt, names) &&
        gnutls_x509_crt_set_basic_constraints(cert.crt, 0, -1) >= 0 &&  // browsers refuse a CA as a server
        gnutls_x509_crt_set_key_usage(cert.crt, GNUTLS_KEY_DIGITAL_SIGNATURE) >= 0 &&
        gnutls_x509_crt_set_key_purpose_oid(cert.crt, GNUTLS_KP_TLS_WWW_SERVER, 0) >= 0 &&
        gnutls_x509_crt_sign2(cert.crt, cert.crt, key.key, GNUTLS_DIG_SHA256, 0) >= 0 &&
        gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_out) >= 0;
    if (!made || gnutls_x509_crt_export2(cert.crt, GNUTLS_X509_FMT_PEM, &cert_out) < 0) {
        if (made)
            gnutls_free(key_out.data);
        error = "cannot make a certificate";
        return false;
    }
    pem = taken_string(key_out) + taken_string(cert_out);
    return true;
}

// PATH replaced whole, readable by its owner alone, so that no half-written key is ever read.
bool write_private_file(const std::string &path, const std::string &text, std::string &error)
{
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool written = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    int saved = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool identity_from(const std::string &cert_pem, const std::string &key_pem, TlsIdentity &identity,
                   std::string &error)
{
    CertList list;
    if (!import_certificates(cert_pem, list)) {
        error = "no certificate in PEM form";
        return false;
    }
    if (key_pem.empty()) {
        error = "no private key in PEM form";
        return false;
    }
    if (!check_pair(cert_pem, key_pem, error))
        return false;
    identity.cert_pem = cert_pem;
    identity.key_pem = key_pem;
    identity.fingerprint = fingerprint_of(list.certs[0]);
    identity.host = first_host_name(list.certs[0]);
    return true;
}

void add_unique(std::vector<std::string> &list, const std::string &item)
{
    if (!item.empty())
        for (const std::string &present : list)
            if (present == item)
                return;
    if (!item.empty())
        list.push_back(item);
}

} // namespace

MachineNames machine_names(const std::vector<std::string> &extra_names)
{
    MachineNames names;
    for (const std::string &name : extra_names)
        add_unique(names.names, name);
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0) {
        std::string name = host;
        add_unique(names.names, name);
        std::string short_name = name.substr(0, name.find('.'));
        add_unique(names.names, short_name);
        if (!short_name.empty() && short_name != "localhost")
            add_unique(names.names, short_name + ".local");
    }
    add_unique(names.names, "localhost");
    struct ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (struct ifaddrs *i = interfaces; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
                continue;
            char text[INET6_ADDRSTRLEN];
            if (i->ifa_addr->sa_family == AF_INET) {
                inet_ntop(AF_INET, &((sockaddr_in *)i->ifa_addr)->sin_addr, text, sizeof text);
                add_unique(names.addresses, text);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                const in6_addr &a = ((sockaddr_in6 *)i->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_LINKLOCAL(&a))
                    continue;
                inet_ntop(AF_INET6, &a, text, sizeof text);
                add_unique(names.addresses, text);
            }
        }
        freeifaddrs(interfaces);
    }
    return names;
}

bool load_tls_files(const std::string &cert_file, const std::string &key_file, TlsIdentity &identity,
                    std::string &error)
{
    std::string cert_text, key_text;
    if (!read_pem_file(cert_file, cert_text, error) || !read_pem_file(key_file, key_text, error))
        return false;
    std::string cert_pem = pem_blocks(cert_text, "CERTIFICATE"), key_pem = pem_blocks(key_text, "PRIVATE KEY");
    if (cert_pem.empty()) {
        error = cert_file + ": no certificate in PEM form (-----BEGIN CERTIFICATE-----)";
        return false;
    }
    if (key_pem.empty()) {
        error = key_file + ": no private key in PEM form (-----BEGIN PRIVATE KEY-----)";
        return false;
    }
    if (!identity_from(cert_pem, key_pem, identity, error)) {
        error = cert_file + " and " + key_file + ": " + error;
        return false;
    }
    CertList list;
    import_certificates(cert_pem, list);
    time_t expires = gnutls_x509_crt_get_expiration_time(list.certs[0]);
    if (expires != (time_t)-1 && expires < time(nullptr))
        identity.warnings.push_back(cert_file + ": the certificate expired on " + date_text(expires) +
                                    ": browsers will refuse it");
    return true;
}

bool self_signed_identity(const std::string &file, const MachineNames &names, TlsIdentity &identity,
                          std::string &error)
{
    std::string text;
    struct stat st;
    bool present = lstat(file.c_str(), &st) == 0;
    if (present) {
        if (!read_pem_file(file, text, error))
            return false;
        CertList list;
        std::string cert_pem = pem_blocks(text, "CERTIFICATE"), key_pem = pem_blocks(text, "PRIVATE KEY");
        std::string pair_error;
        if (!import_certificates(cert_pem, list) || common_name(list.certs[0]) != MADE_HERE ||
            !identity_from(cert_pem, key_pem, identity, pair_error)) {
            error = file + ": not a certificate and key that earbench-serve made, left as it is: name a new file";
            return false;
        }
        std::string missing = uncovered(list.certs[0], names);
        time_t expires = gnutls_x509_crt_get_expiration_time(list.certs[0]);
        bool fresh = expires != (time_t)-1 && expires > time(nullptr) + DAY;
        if (missing.empty() && fresh)
            return true;
        identity.warnings.push_back(file + ": " +
                                    (!missing.empty() ? "the certificate does not cover " + missing
                                                      : "the certificate expires on " + date_text(expires)) +
                                    "; a new one is made, and listeners see a new fingerprint");
    }
    std::string pem;
    if (!make_self_signed(names, pem, error) || !write_private_file(file, pem, error))
        return false;
    if (!identity_from(pem_blocks(pem, "CERTIFICATE"), pem_blocks(pem, "PRIVATE KEY"), identity, error)) {
        error = file + ": " + error;
        return false;
    }
    return true;
}

} // namespace serve
