/*
 * Builds runs of a test program for the PC or for the handheld under its emulator, runs each in a
 * fresh temporary folder and compares the results. run_of picks the binary and launcher,
 * run_session fills the folder through the caller's callback, runs the program there and gathers
 * its logs, and expect_same checks a handheld outcome against the PC one, field by field.
 */
#include "handheld_support.h"

#include <algorithm>

#include <gtest/gtest.h>

::Run run_of(Build build, const std::string &program)
{
    ::Run run;
    run.program = program;
    if (build == Build::HANDHELD) {
        // The handheld build is taken from the handheld program directory and started through the
        // emulator; the PC build runs the bare program name with no launcher.
        run.program = std::string(HANDHELD_PROGRAM_DIR) + "/" + program;
        run.launcher = {HANDHELD_EMULATOR};
    }
    return run;
}

Outcome run_session(const ::Run &run, const MakeFolder &make_folder)
{
    TempFolder folder;
    // The folder is filled before the run, and only the copy gets its path, so the caller's Run is
    // left unchanged.
    make_folder(folder);
    ::Run in_folder = run;
    in_folder.folder = folder.path();
    Outcome o;
    o.run = run_program(in_folder);
    // Logs are read after the run ends; any file whose name contains "_log" anywhere counts.
    for (const std::string &name : folder.list())
        if (name.find("_log") != std::string::npos)
            o.logs[name] = folder.read(name);
    return o;
}

Outcome run_session(Build build, const std::string &program, const MakeFolder &make_folder, const std::string &script,
                    long long clock)
{
    ::Run run = run_of(build, program);
    run.buttons = script;
    run.clock = clock;
    return run_session(run, make_folder);
}

void expect_same(const Outcome &pc, const Outcome &other, const std::string &what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(0, other.run.status) << other.run.err;
    EXPECT_EQ(pc.run.err, other.run.err);
    EXPECT_EQ(pc.run.screen, other.run.screen);
    EXPECT_EQ(pc.logs, other.logs);
    // The sizes are asserted first so that mismatch never reads past the end of the other buffer.
    ASSERT_EQ(pc.run.audio.size(), other.run.audio.size());
    auto differ = std::mismatch(pc.run.audio.begin(), pc.run.audio.end(), other.run.audio.begin());
    EXPECT_TRUE(differ.first == pc.run.audio.end())
        << "the audio differs from frame " << (differ.first - pc.run.audio.begin()) / 4;
}
