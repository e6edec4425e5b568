// The built-in self-check, run at start-up with --enable-unittests. It checks the shared helpers and the
// compression itself, then every check that other modules added, in the order added. Each check is quick:
// a round trip or a known value that guards a build on the machine it runs on, not a repeat of the tests.
// A failing check stops the process through a failed assertion that names it (an exception out of a check
// is logged as "Self-check <name> failed: <text>" first); run_tests returns only when every check passed.
#pragma once

typedef void (*SelfCheckFunction)();

// Adds a check to the ones run_tests runs. Call from the main thread before run_tests (the entry point adds
// the checks of the modules above common/, each folder's through its selfchecks.h, so that nothing depends
// on static initialisation).
void add_selfcheck(const char *name, SelfCheckFunction function);

// Runs every check and logs each one's name to dstream.
void run_tests();

// The checks of this folder (also added by run_tests itself).
void selfcheck_utility();
void selfcheck_settings();
void selfcheck_compression();
