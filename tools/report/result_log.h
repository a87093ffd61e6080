// A result log of the tester, read back exactly as the tester writes it (releases 2.3 and 2.4).
#pragma once
#include <string>
#include <vector>

namespace report {

struct Trial {
    int code = 0;        // 0 and 3 are correct answers, 1 and 2 wrong ones
    std::string time;    // the time text as written, without its line feed
};

struct EncoderResult {
    std::string name;
    std::string clip;    // path of the encoder's clip of the sound
    int grade = 50;      // tenths, 10 to 50; 50 also stands for a grade that did not count
    int correct = 0;     // testing-room answers, correct and all
    int total = 0;
    std::vector<Trial> trials;
};

struct ResultLog {
    std::string path;                       // where it was read from
    std::string release;                    // "2.3" or "2.4"
    std::string finished;                   // the time text as written, without its line feed
    std::string test;
    std::string sound;
    std::string original;                   // name of the reference
    std::vector<std::string> display_order; // encoder names in the listener's column order
    std::vector<EncoderResult> encoders;    // in the order of the test's configuration
};

struct ReadError {
    int line = 0;          // 1-based; lines end at each line feed
    std::string message;
};

// Reads a whole log's bytes. False, with the first fault and its line, when the text is not a
// complete result log.
bool read_result_log(const std::string &text, ResultLog &log, ReadError &error);

// "Tue Mar  5 10:31:07 2013" as "2013-03-05 10:31:07"; "" when it is not such a time text.
std::string iso_time(const std::string &time_text);

} // namespace report
