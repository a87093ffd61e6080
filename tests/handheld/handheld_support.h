// Running a program on the PC and, built for the handheld's CPU, under the user-mode emulator.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

struct Outcome {
    RunResult run;
    std::map<std::string, std::string> logs;  // name -> content
};

using MakeFolder = std::function<void(const TempFolder &)>;

// A run of a program of build/bin on the PC, or of its build for the handheld under the emulator.
enum class Build { PC, HANDHELD };
::Run run_of(Build build, const std::string &program);

// One run on a fresh folder made by make_folder; the result logs it leaves.
Outcome run_session(const ::Run &run, const MakeFolder &make_folder);
Outcome run_session(Build build, const std::string &program, const MakeFolder &make_folder, const std::string &script,
                    long long clock);

// The same status 0, standard error, screen, logs and audio as the run on the PC.
void expect_same(const Outcome &pc, const Outcome &other, const std::string &what);
