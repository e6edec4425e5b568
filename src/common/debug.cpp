/*
 * Writes log text to two optional C streams and records open scopes per thread, so that a failed
 * assertion can show what the threads were doing. Text put into the ostreams reaches the Debugbuf
 * overrides, which write and flush it to g_debugstreams. A DebugStacker pushes its text when
 * constructed and pops it when destroyed; a thread's outermost one also registers and deletes that
 * thread's stack. assert_fail prints the registered stacks, closes the log file and aborts.
 */
#include "common/debug.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

// The log streams are constructed before every static object without a priority, because such objects (the
// material table) log their construction. Slot 0 is set by a first object of the same priority.
FILE *g_debugstreams[2];
namespace {
struct DebugStreamsDefault {
    DebugStreamsDefault() { g_debugstreams[0] = stderr; }
} debugstreams_default __attribute__((init_priority(101)));
} // namespace

// No put area is ever set, so single characters arrive here one by one. The eof value carries no
// character and must not be returned, as that would signal failure to the stream.
int Debugbuf::overflow(int c) {
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    for (FILE *f : g_debugstreams) {
        if (f == nullptr || (f == stderr && m_skip_stderr))
            continue;
        fputc(c, f);
        fflush(f);
    }
    return c;
}

// Reports n even when a slot is null or a write falls short, so the ostream does not enter a
// failed state and later lines are still tried.
std::streamsize Debugbuf::xsputn(const char *data, std::streamsize n) {
    for (FILE *f : g_debugstreams) {
        if (f == nullptr || (f == stderr && m_skip_stderr))
            continue;
        fwrite(data, 1, n, f);
        fflush(f);
    }
    return n;
}

// Objects of equal priority in one file are constructed in order of definition, so each buffer
// must stand before the stream that takes its address.
Debugbuf debugbuf __attribute__((init_priority(101))) (false);
std::ostream dstream __attribute__((init_priority(101))) (&debugbuf);
Debugbuf debugbuf_no_stderr __attribute__((init_priority(101))) (true);
std::ostream dstream_no_stderr __attribute__((init_priority(101))) (&debugbuf_no_stderr);
Nullstream dummyout __attribute__((init_priority(101)));

std::ostream *dout_con_ptr = &dummyout;
std::ostream *derr_con_ptr = &dstream_no_stderr;
std::ostream *dout_server_ptr = &dstream;
std::ostream *derr_server_ptr = &dstream;
std::ostream *dout_client_ptr = &dstream;
std::ostream *derr_client_ptr = &dstream;

namespace {
// The log file's name, for debugstreams_reopen (written by debugstreams_init before any thread starts).
std::string g_log_filename;
} // namespace

void debugstreams_init(bool disable_stderr, const char *filename) {
    if (disable_stderr)
        g_debugstreams[0] = nullptr;
    if (filename) {
        g_log_filename = filename;
        g_debugstreams[1] = fopen(filename, "a");
    }
    if (g_debugstreams[1]) {
        fprintf(g_debugstreams[1], "\n\n-------------\n");
        fprintf(g_debugstreams[1], "  Separator  \n");
        fprintf(g_debugstreams[1], "-------------\n\n");
        fflush(g_debugstreams[1]);
    }
}

void debugstreams_deinit() {
    if (g_debugstreams[1] != nullptr) {
        fclose(g_debugstreams[1]);
        g_debugstreams[1] = nullptr;
    }
}

bool debugstreams_reopen() {
    FILE *file = g_debugstreams[1];
    if (file == nullptr || g_log_filename.empty())
        return false;
    // O_CREAT because the name may be gone after a rotation. O_APPEND stays in force for the log's
    // descriptor, since dup2 shares the open file description.
    int fd = open(g_log_filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // Pending text must reach the old file before the descriptor changes. dup2 then swaps the file
    // beneath the same FILE, so pointers held by other threads stay valid.
    fflush(file);
    bool ok = dup2(fd, fileno(file)) >= 0;
    close(fd);
    return ok;
}

std::map<unsigned long, DebugStack *> g_debug_stacks;
std::mutex g_debug_stacks_mutex;

void debug_stacks_init() {}

DebugStack::DebugStack(unsigned long id) : thread_id(id) {
    frames[0][0] = 0;
}

// Popped frames keep their text up to max_depth. With depth 2, max_depth 4 and everything set, #0
// and #1 print as live, #2 and #3 as leftover data.
void DebugStack::print(FILE *file, bool everything) {
    fprintf(file, "DEBUG STACK FOR THREAD %lx:\n", thread_id);
    for (int i = 0; i < max_depth; i++) {
        if (i < depth)
            fprintf(file, "#%d  %s\n", i, frames[i]);
        else if (i == depth && !everything)
            continue;
        else
            fprintf(file, "(Leftover data: #%d  %s)\n", i, frames[i]);
    }
    // pushFrame refuses to go beyond the limit, so a full stack is the only trace of scopes that
    // did not fit.
    if (depth == DEBUG_STACK_SIZE)
        fprintf(file, "Probably overflown.\n");
}

void debug_stacks_print() {
    // Held for the whole printout: a closing outermost scope needs this lock before it deletes its
    // stack, so no stack vanishes while being printed.
    std::lock_guard<std::mutex> lock(g_debug_stacks_mutex);
    for (FILE *f : g_debugstreams) {
        if (f) {
            fprintf(f, "Debug stacks:\n");
            fflush(f);
        }
    }
    for (auto &entry : g_debug_stacks) {
        std::lock_guard<std::mutex> stack_lock(entry.second->mutex);
        for (FILE *f : g_debugstreams) {
            if (f) {
                entry.second->print(f, true);
                fflush(f);
            }
        }
    }
}

namespace {

// The calling thread's stack while it has a scope open (it is in g_debug_stacks then), else null.
thread_local DebugStack *t_own_stack = nullptr;

// Pushes text on stack; false when the stack is full. Under the stack's mutex.
bool pushFrame(DebugStack *stack, const char *text) {
    if (stack->depth >= DEBUG_STACK_SIZE)
        return false;
    char *frame = stack->frames[stack->depth];
    strncpy(frame, text, DEBUG_STACK_TEXT_SIZE - 1);
    // strncpy writes no terminator when text fills the count: of 400 characters the first 299 are
    // kept, and this adds the end.
    frame[DEBUG_STACK_TEXT_SIZE - 1] = 0;
    stack->depth++;
    if (stack->depth > stack->max_depth)
        stack->max_depth = stack->depth;
    return true;
}

} // namespace

DebugStacker::DebugStacker(const char *text) {
    // Nested scopes find their stack through the thread-local pointer and so skip the registry
    // lock.
    if (t_own_stack != nullptr) {
        m_debug_stack = t_own_stack;
        std::lock_guard<std::mutex> lock(m_debug_stack->mutex);
        m_over_limit = !pushFrame(m_debug_stack, text);
        return;
    }
    // The outermost scope: the thread's stack enters the registry with its first frame.
    unsigned long id = (unsigned long)pthread_self();
    std::lock_guard<std::mutex> lock(g_debug_stacks_mutex);
    auto it = g_debug_stacks.find(id);
    if (it == g_debug_stacks.end())
        it = g_debug_stacks.emplace(id, new DebugStack(id)).first;
    m_debug_stack = it->second;
    t_own_stack = m_debug_stack;
    std::lock_guard<std::mutex> stack_lock(m_debug_stack->mutex);
    m_over_limit = !pushFrame(m_debug_stack, text);
}

DebugStacker::~DebugStacker() {
    // A scope that pushed nothing must pop nothing. With 52 nested scopes the innermost two return
    // here, and the other 50 bring the depth back to 0.
    if (m_over_limit)
        return;
    // Only this thread changes its depth: reading it needs no lock.
    if (m_debug_stack->depth > 1) {
        std::lock_guard<std::mutex> lock(m_debug_stack->mutex);
        m_debug_stack->depth--;
        return;
    }
    // The outermost scope closes: the stack leaves the registry.
    {
        // Erased under the lock first, so that debug_stacks_print can no longer reach the stack
        // when it is deleted below.
        std::lock_guard<std::mutex> lock(g_debug_stacks_mutex);
        g_debug_stacks.erase(m_debug_stack->thread_id);
    }
    t_own_stack = nullptr;
    delete m_debug_stack;
}

// Must not be called with g_debug_stacks_mutex or a stack's mutex held, because debug_stacks_print
// locks them again.
void assert_fail(const char *assertion, const char *file, unsigned int line, const char *function) {
    unsigned long id = (unsigned long)pthread_self();
    for (FILE *f : g_debugstreams) {
        if (f) {
            fprintf(f, "\nIn thread %lx:\n%s:%u: %s: Assertion '%s' failed.\n", id, file, line, function,
                    assertion);
            fflush(f);
        }
    }
    debug_stacks_print();
    debugstreams_deinit();
    abort();
}

std::string debug_module_path(const char *file) {
    std::string path(file);
    // The last "src/" counts: "/work/src/common/debug.cpp" becomes "src/common/debug". A path
    // without it keeps its directories.
    size_t src = path.rfind("src/");
    if (src != std::string::npos)
        path = path.substr(src);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory name, so "a.b/file" stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path = path.substr(0, dot);
    return path;
}
