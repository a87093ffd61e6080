// The test folder a server serves: which program it is for, and exactly the files that program
// reads, each checked once to lie inside the folder.
#pragma once
#include <string>
#include <vector>

namespace serve {

struct ServedFile {
    std::string path;       // as the program names it, relative to the folder
    std::string real_path;  // absolute, inside the folder, with no link on the way at the start
    long long size = 0;
};

struct ServedTest {
    std::string folder;                // absolute, links resolved
    std::string program;               // "earbench" or "pairtrial"
    std::string release;               // "2.4" or "2.3" for earbench, "" for pairtrial
    std::string title;                 // the test's name; "" for pairtrial
    std::vector<std::string> sounds;   // earbench's sound names
    std::vector<std::string> encoders; // earbench's encoder names, the original's first
    std::vector<std::string> suffixes; // earbench's clip suffixes, one per encoder, the original's first
    std::vector<ServedFile> files;     // in the order the program reads them
    std::vector<std::string> left_out; // files the program would read that are not served, and why
};

// Reads the folder: config.txt makes it an earbench test, pairtrial's clips a pairtrial folder.
// False with a one-line reason when it is neither, or not a folder.
bool open_served_test(const std::string &folder, const std::string &release, ServedTest &test,
                      std::string &error);

// The organiser's introduction, which the page shows before Start: a plain text file in the folder.
const char *const INTRODUCTION_FILE = "introduction.txt";
const size_t INTRODUCTION_MAX = 16 * 1024;

// The folder's introduction in TEXT ("" when it has none); false with a one-line reason when it
// is there but cannot be read, is no regular file, or is over INTRODUCTION_MAX bytes.
bool read_introduction(const ServedTest &test, std::string &text, std::string &error);

// The file the program names PATH, or nullptr when it is not served.
const ServedFile *served_file(const ServedTest &test, const std::string &path);

// What the page asks first: {"program", "release", "title", "files": [{"path", "url", "size"}]}.
// CONFIG_QUERY, when given, goes after config.txt's url ("?listener=ID").
std::string manifest_json(const ServedTest &test, const std::string &config_query = "");

// A JSON string of text; bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string &text);

// PATH with every byte outside [A-Za-z0-9-._~/] as %XX.
std::string percent_encode(const std::string &path);

} // namespace serve
