// Log streams, per-thread scope stacks and the always-compiled assertion.
//
// Every log byte goes unbuffered to two slots: slot 0 is the console (standard error), slot 1 the log file.
// Thread safety: stream writes take no lock (text of several threads may interleave per insertion); the scope
// registry is guarded by g_debug_stacks_mutex, and each stack's frames by its own mutex, taken after the
// registry's when both are held; neither is held while another lock is taken. A thread takes the registry's
// lock only when its outermost scope opens or closes, so that threads in nested scopes never wait for each
// other.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "common/logthrottle.h"

extern FILE *g_debugstreams[2];

// Writes every byte at once to each non-null slot, skipping standard error when m_skip_stderr is set.
class Debugbuf : public std::streambuf {
public:
    explicit Debugbuf(bool skip_stderr) : m_skip_stderr(skip_stderr) {}

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char *data, std::streamsize n) override;

private:
    bool m_skip_stderr;
};

// An output stream without a buffer: whatever is written to it is dropped.
class Nullstream : public std::ostream {
public:
    Nullstream() : std::ostream(nullptr) {}
};

extern Debugbuf debugbuf;
extern std::ostream dstream;
extern Debugbuf debugbuf_no_stderr;
extern std::ostream dstream_no_stderr;
extern Nullstream dummyout;

extern std::ostream *dout_con_ptr;
extern std::ostream *derr_con_ptr;
extern std::ostream *dout_server_ptr;
extern std::ostream *derr_server_ptr;
extern std::ostream *dout_client_ptr;
extern std::ostream *derr_client_ptr;
#define dout_con (*dout_con_ptr)
#define derr_con (*derr_con_ptr)
#define dout_server (*dout_server_ptr)
#define derr_server (*derr_server_ptr)
#define dout_client (*dout_client_ptr)
#define derr_client (*derr_client_ptr)

// Sets slot 0 to null when disable_stderr is set, opens filename (if any) for appending into slot 1 and
// writes the separator block to it. A log file that cannot be opened leaves slot 1 null without a message.
void debugstreams_init(bool disable_stderr, const char *filename);
// Closes the log file, if open.
void debugstreams_deinit();
// Points the open log file at the file of its name again (log rotation moved the old one away): the new
// file is opened for appending and takes the place of the old one in one step, so writers of other threads
// keep writing, to one file or the other. False when no log file is open or the name cannot be opened.
bool debugstreams_reopen();

#define DEBUG_STACK_SIZE 50
#define DEBUG_STACK_TEXT_SIZE 300

struct DebugStack {
    explicit DebugStack(unsigned long thread_id);
    // Prints "DEBUG STACK FOR THREAD", the live frames and, when everything is set, the leftover frames.
    void print(FILE *file, bool everything);

    unsigned long thread_id;
    char frames[DEBUG_STACK_SIZE][DEBUG_STACK_TEXT_SIZE];
    int depth = 0;
    int max_depth = 0;
    // Guards the frames and depths against debug_stacks_print; only the owning thread changes them.
    std::mutex mutex;
};

extern std::map<unsigned long, DebugStack *> g_debug_stacks;
extern std::mutex g_debug_stacks_mutex;

// Kept for the start-up order of the entry point; the mutex needs no run-time initialisation.
void debug_stacks_init();
// Prints "Debug stacks:" and every thread's stack, leftovers included, to both slots.
void debug_stacks_print();

// Opens one recorded scope of the calling thread for the lifetime of the object.
class DebugStacker {
public:
    explicit DebugStacker(const char *text);
    ~DebugStacker();
    DebugStacker(const DebugStacker &) = delete;
    DebugStacker &operator=(const DebugStacker &) = delete;

private:
    DebugStack *m_debug_stack;
    bool m_over_limit;
};

#define DSTACK_CAT2(a, b) a##b
#define DSTACK_CAT(a, b) DSTACK_CAT2(a, b)
// Opens a recorded scope until the end of the enclosing block: DSTACK("void Map::f(v3s16)") or a printf
// format with arguments.
#define DSTACK(...)                                                                                          \
    char DSTACK_CAT(dstack_buf_, __LINE__)[DEBUG_STACK_TEXT_SIZE];                                           \
    snprintf(DSTACK_CAT(dstack_buf_, __LINE__), DEBUG_STACK_TEXT_SIZE, __VA_ARGS__);                         \
    DebugStacker DSTACK_CAT(dstack_, __LINE__)(DSTACK_CAT(dstack_buf_, __LINE__))

// Reports a failed assertion with its location and every thread's scope stack, then aborts.
[[noreturn]] void assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function);

// The module path under src/ of a source file name, without its extension ("src/world/mapsector").
std::string debug_module_path(const char *file);

// The assertion used throughout the program; always compiled in.
#define ASSERT(expr)                                                                                         \
    ((expr) ? (void)0                                                                                        \
            : assert_fail(#expr, debug_module_path(__FILE__).c_str(), __LINE__, __PRETTY_FUNCTION__))
