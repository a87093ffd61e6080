// The server's certificate: the organiser's own files, or one made here for a test on a local
// network, where there is no certificate authority to ask.
#pragma once
#include <string>
#include <vector>

namespace serve {

struct TlsIdentity {
    std::string cert_pem;                   // the certificate and any chain after it
    std::string key_pem;
    std::string fingerprint;                // SHA-256 of the certificate, "AB:CD:…"
    std::string host;                       // the first DNS name it covers; "" for none
    std::vector<std::string> warnings;      // for the server's log
};

// The names and addresses the made certificate must cover: this machine's name, its ".local"
// name, "localhost", EXTRA_NAMES, and every address of an interface that is up (IPv6 link-local
// ones aside, which no browser opens by address).
struct MachineNames {
    std::vector<std::string> names;
    std::vector<std::string> addresses;  // numeric
};
MachineNames machine_names(const std::vector<std::string> &extra_names);

// The organiser's PEM files; false with one line when either cannot be read or used, or the key
// is not the certificate's.
bool load_tls_files(const std::string &cert_file, const std::string &key_file, TlsIdentity &identity,
                    std::string &error);

// The self-signed certificate kept in FILE (key and certificate, PEM): reused when it still covers
// every one of NAMES and is valid for a day more, otherwise made anew (with a warning when one was
// there). A FILE that holds anything else is never written over: false with one line.
bool self_signed_identity(const std::string &file, const MachineNames &names, TlsIdentity &identity,
                          std::string &error);

} // namespace serve
