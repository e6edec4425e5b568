// cubeyard-bot: a headless game client for operators, the end-to-end tests and load runs. It speaks the
// project's own transport and messages (botclient/) and nothing of the server's internals.
//
//   status  joins, prints the status line, the player list and the time of day, leaves
//   chat    joins, sends one chat line, leaves once the server has acknowledged it
//   watch   joins and prints chat lines (joins and leaves among them) as they arrive
//   load    N bots at once, driven by a few event-loop threads, with a progress line a second and a
//           summary at the end
//
// Exit status: 0 on success, 1 when the server did not answer in time, went away or a check failed, 2 on a
// bad command line. Whatever a server (or something that is not one) sends, the tool ends with a message,
// never a crash: malformed messages are counted and ignored, text is made safe for the terminal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "botclient/botargs.h"
#include "botclient/botclient.h"
#include "botclient/botreport.h"
#include "common/exceptions.h"
#include "common/utility.h"
#include "net/socket.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Set by SIGINT or SIGTERM: watch and load then leave cleanly; a second signal ends the process at once.
// The signals are blocked in every thread and taken by one thread of their own, so that no socket wait is
// ever cut short by them.
std::atomic<bool> g_interrupted(false);

void takeInterruptsOnAThreadOfTheirOwn() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (g_interrupted.exchange(true))
                _exit(1);
        }
    }).detach();
}

int toMs(double seconds) {
    return (int)std::ceil(seconds * 1000.0);
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string addressText(const Address &address) {
    std::ostringstream os;
    address.print(&os);
    return os.str();
}

int fail(const std::string &message) {
    std::cerr << "cubeyard-bot: " << message << std::endl;
    return 1;
}

void warnBadMessages(const BotClient &bot) {
    if (bot.bad_messages > 0)
        std::cerr << "cubeyard-bot: ignored " << bot.bad_messages << " malformed message"
                  << (bot.bad_messages == 1 ? "" : "s") << " from the server" << std::endl;
}

// Joins with the options' name and time-out; on failure prints why.
bool joinOrFail(BotClient &bot, const Address &server, const BotArgs &a) {
    if (bot.join(server, a.name, toMs(a.timeout)))
        return true;
    fail(bot.join_error + " at " + addressText(server) + " within " + std::to_string(toMs(a.timeout)) +
         " ms");
    warnBadMessages(bot);
    return false;
}

std::string timeOfDayText(u16 t) {
    if (t >= 24000)
        return std::to_string(t) + " (out of range)";
    char buf[32];
    snprintf(buf, sizeof(buf), "%u (%02u:%02u)", t, t / 1000, (t % 1000) * 60 / 1000);
    return buf;
}

int runStatus(const BotArgs &a, const Address &server) {
    BotClient bot;
    if (!joinOrFail(bot, server, a))
        return 1;
    // The status line comes right after the time; chat of others can only follow it.
    std::wstring status = bot.chat.front();
    for (const std::wstring &line : bot.chat)
        if (line.compare(0, 10, L"# Server: ") == 0) {
            status = line;
            break;
        }
    std::cout << "Server " << addressText(server) << std::endl;
    std::cout << printableText(status) << std::endl;
    std::cout << "Players (" << bot.players.size() << "):";
    for (size_t i = 0; i < bot.players.size(); i++)
        std::cout << (i == 0 ? " " : ", ") << printableText(bot.players[i].second);
    std::cout << std::endl;
    std::cout << "Time of day: " << timeOfDayText(bot.time_of_day) << std::endl;
    bot.leave(toMs(a.timeout));
    warnBadMessages(bot);
    return 0;
}

int runChat(const BotArgs &a, const Address &server) {
    std::wstring text = narrow_to_wide(a.text);
    if (text.empty())
        return fail("TEXT is not valid text in the current locale");
    BotClient bot;
    if (!joinOrFail(bot, server, a))
        return 1;
    bot.sendChat(text);
    bool acknowledged = bot.leave(toMs(a.timeout));
    warnBadMessages(bot);
    if (!acknowledged)
        return fail("the server did not acknowledge the chat line within " + std::to_string(toMs(a.timeout)) +
                    " ms");
    return 0;
}

int runWatch(const BotArgs &a, const Address &server) {
    BotClient bot;
    auto print = [](const std::wstring &line) {
        std::cout << getTimestamp() << ": " << printableText(line) << std::endl;
    };
    if (!joinOrFail(bot, server, a))
        return 1;
    for (const std::wstring &line : bot.chat)
        print(line);
    bot.on_chat = print;
    Clock::time_point start = Clock::now();
    auto done = [&] { return g_interrupted.load() || (a.seconds > 0 && secondsSince(start) >= a.seconds); };
    // In slices, so that the transport's time-outs keep running however long the watch lasts.
    while (!bot.runUntil(done, 1000))
        if (bot.server_gone) {
            warnBadMessages(bot);
            return fail("the server at " + addressText(server) + " went away");
        }
    bot.leave(std::min(toMs(a.timeout), 1000));
    warnBadMessages(bot);
    return 0;
}

/*
    load
*/

// The chat line a load run's prober sends once a second: the send time on this process's steady clock, so
// every other bot can tell how long the line took through the server.
const wchar_t *const PROBE_PREFIX = L"load probe ";
const double WALK_RADIUS = 2.0 * NODE_UNITS; // world units
const double WALK_LAP_SECONDS = 10.0;
const double STATE_INTERVAL = 0.1;
const double PROBE_INTERVAL = 1.0;
const int LEAVE_TIMEOUT_MS = 500;
const double FLOW_SLICE_SECONDS = 0.1;

s64 clockNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The send time in a probe line, or -1 when the line is none (or garbled).
s64 probeTimeOf(const std::wstring &line) {
    size_t at = line.find(PROBE_PREFIX);
    if (at == std::wstring::npos)
        return -1;
    s64 v = 0;
    size_t digits = 0;
    for (size_t i = at + wcslen(PROBE_PREFIX); i < line.size() && line[i] >= L'0' && line[i] <= L'9'; i++) {
        if (++digits > 18)
            return -1;
        v = v * 10 + (line[i] - L'0');
    }
    return digits > 0 ? v : -1;
}

struct LoadBot {
    std::string name;
    std::atomic<bool> joined{false};
    std::atomic<bool> finished{false};
    std::atomic<u64> blocks{0};
    // Written by the bot's event loop, read after it has ended.
    std::string error;
    double first_block = -1; // seconds from the start of joining
    std::vector<double> chat_delays;
    u64 bad_messages = 0;
};

struct LoadShared {
    Address server;
    int join_timeout_ms = 0;
    u32 clients = 0;
    Clock::time_point deadline;
    std::atomic<bool> stop{false};
    // The first bot that joins sends the probe lines.
    std::atomic<bool> prober_taken{false};
    std::atomic<u32> probes_sent{0};
    // Every event loop makes its bots' clients first; then all start joining together.
    std::atomic<u32> loops_ready{0};
    std::atomic<bool> go{false};
};

// How often an event loop runs the transport's time-outs (resends, pings, silent peers) of its bots: as
// often as the blocking receive's wait would.
const Clock::duration TRANSPORT_TICK = std::chrono::milliseconds(10);
// The most messages one bot handles before the other bots of its event loop get their turn.
const u32 MESSAGES_PER_TURN = 64;

Clock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

enum LoadPhase { LOAD_JOINING, LOAD_WALKING, LOAD_LEAVING, LOAD_DONE };

// One bot as an event loop drives it.
struct LoadBotRun {
    LoadBot *result = nullptr;
    u32 index = 0;
    std::unique_ptr<BotClient> bot;
    LoadPhase phase = LOAD_JOINING;
    Clock::time_point start;      // the start of joining: the first block's time counts from here
    Clock::time_point step_start; // the start of the current step of joining
    Clock::time_point walk_start, next_state, next_probe, leave_by;
    bool prober = false;
    v3f spawn;
    double angle_offset = 0;
    u64 turn = 0; // the latest turn of its event loop that handled its socket
};

// The event loop of a share of the bots: waits on all their sockets at once, handles what each has
// received without blocking, and does each bot's sends and steps as they fall due.
class LoadLoop {
public:
    LoadLoop(std::vector<LoadBotRun *> bots, LoadShared &shared)
        : m_bots(std::move(bots)), m_shared(shared) {}
    void run();

private:
    void prepare(LoadBotRun &b);
    void startJoining(LoadBotRun &b);
    // Does what is due for the bot at now; returns when it next has something to do unless a datagram
    // comes first (Clock::time_point::max() once it is done).
    Clock::time_point service(LoadBotRun &b, Clock::time_point now);
    void sendState(LoadBotRun &b, Clock::time_point now);
    void finish(LoadBotRun &b, const std::string &error);
    // Runs f on the bot; an exception ends the bot with its text as the error.
    template <typename F> void guarded(LoadBotRun &b, F f) {
        try {
            f();
        } catch (std::exception &e) {
            finish(b, e.what());
        }
    }

    std::vector<LoadBotRun *> m_bots;
    LoadShared &m_shared;
    int m_epoll = -1;
    u32 m_live = 0;
};

void LoadLoop::prepare(LoadBotRun &b) {
    b.bot.reset(new BotClient);
    b.bot->keep_block_data = false; // only counted
    LoadBot &r = *b.result;
    Clock::time_point &start = b.start;
    b.bot->on_block = [&r, &start](v3s16) {
        if (r.first_block < 0)
            r.first_block = secondsSince(start);
        r.blocks++;
    };
    b.bot->on_chat = [&r](const std::wstring &line) {
        s64 sent = probeTimeOf(line);
        s64 now = clockNs(Clock::now());
        if (sent >= 0 && sent <= now)
            r.chat_delays.push_back((double)(now - sent) / 1e9);
    };
}

void LoadLoop::startJoining(LoadBotRun &b) {
    b.start = b.step_start = Clock::now();
    b.bot->startJoin(m_shared.server, b.result->name);
    epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.ptr = &b;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, b.bot->socketHandle(), &event) != 0)
        throw std::runtime_error(std::string("cannot wait on the bot's socket: ") + strerror(errno));
}

void LoadLoop::finish(LoadBotRun &b, const std::string &error) {
    if (b.phase == LOAD_DONE)
        return;
    if (b.bot) {
        b.result->bad_messages = b.bot->bad_messages;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, b.bot->socketHandle(), nullptr);
        b.bot.reset();
    }
    b.result->error = error;
    b.phase = LOAD_DONE;
    b.result->finished = true;
    m_live--;
}

void LoadLoop::sendState(LoadBotRun &b, Clock::time_point now) {
    // Walking counterclockwise around the spawn: one lap in WALK_LAP_SECONDS.
    double w = 2.0 * M_PI / WALK_LAP_SECONDS;
    double angle = b.angle_offset + w * std::chrono::duration<double>(now - b.walk_start).count();
    v3f position(b.spawn.X + (f32)(WALK_RADIUS * std::cos(angle)), b.spawn.Y,
                 b.spawn.Z + (f32)(WALK_RADIUS * std::sin(angle)));
    v3f speed((f32)(-WALK_RADIUS * w * std::sin(angle)), 0, (f32)(WALK_RADIUS * w * std::cos(angle)));
    f32 yaw = (f32)(std::atan2(speed.Z, speed.X) * 180.0 / M_PI);
    b.bot->sendPlayerState(position, speed, 0, yaw);
}

Clock::time_point LoadLoop::service(LoadBotRun &b, Clock::time_point now) {
    const Clock::time_point never = Clock::time_point::max();
    BotClient &bot = *b.bot;
    if (b.phase == LOAD_JOINING) {
        if (m_shared.stop) {
            // Interrupted: a bot still joining leaves at once rather than at the end of its join's time-outs.
            bot.disconnect();
            finish(b, "stopped while joining");
            return never;
        }
        while (bot.advanceJoin())
            b.step_start = now;
        if (bot.join_step != BotClient::JOIN_DONE) {
            Clock::time_point give_up = b.step_start + std::chrono::milliseconds(m_shared.join_timeout_ms);
            if (bot.server_gone || now > give_up) {
                finish(b, bot.joinStepError());
                return never;
            }
            return give_up + std::chrono::milliseconds(1);
        }
        b.result->joined = true;
        bool expected = false;
        b.prober = m_shared.prober_taken.compare_exchange_strong(expected, true);
        b.spawn = spawnPositionOfInitNode(bot.init_position);
        b.angle_offset = 2.0 * M_PI * b.index / std::max<u32>(m_shared.clients, 1);
        b.walk_start = b.next_state = now;
        b.next_probe = now + durationOf(PROBE_INTERVAL);
        b.phase = LOAD_WALKING;
    }
    if (b.phase == LOAD_WALKING) {
        if (bot.server_gone) {
            finish(b, "the server went away");
            return never;
        }
        if (!m_shared.stop && now < m_shared.deadline) {
            if (now >= b.next_state) {
                sendState(b, now);
                b.next_state += durationOf(STATE_INTERVAL);
                if (b.next_state < now)
                    b.next_state = now + durationOf(STATE_INTERVAL);
            }
            if (b.prober && now >= b.next_probe) {
                bot.sendChat(PROBE_PREFIX + std::to_wstring(clockNs(Clock::now())));
                m_shared.probes_sent++;
                b.next_probe += durationOf(PROBE_INTERVAL);
            }
            Clock::time_point due = std::min(b.next_state, m_shared.deadline);
            return b.prober ? std::min(due, b.next_probe) : due;
        }
        b.phase = LOAD_LEAVING;
        b.leave_by = now + std::chrono::milliseconds(LEAVE_TIMEOUT_MS);
    }
    // Leaving: once the server has acknowledged everything, or at the time-out.
    if (bot.allAcknowledged() || bot.server_gone || now >= b.leave_by) {
        bot.disconnect();
        finish(b, "");
        return never;
    }
    return b.leave_by;
}

void LoadLoop::run() {
    // One scope around the loop: the transport's own scopes inside it then never touch the registry of
    // stacks.
    DSTACK("void LoadLoop::run()");
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    const std::string no_epoll = m_epoll < 0 ? std::string("cannot wait on sockets: ") + strerror(errno) : "";
    m_live = (u32)m_bots.size();
    for (LoadBotRun *b : m_bots) {
        if (no_epoll.empty())
            guarded(*b, [&] { prepare(*b); });
        else
            finish(*b, no_epoll);
    }
    m_shared.loops_ready++;
    while (!m_shared.go)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    for (LoadBotRun *b : m_bots)
        if (b->bot)
            guarded(*b, [&] { startJoining(*b); });

    std::vector<epoll_event> events(std::min<size_t>(m_bots.size(), 256) + 1);
    std::vector<LoadBotRun *> ready, pending; // pending: input left over after its turn
    Clock::time_point now = Clock::now();
    Clock::time_point next_tick = now + TRANSPORT_TICK;
    Clock::time_point due = now;
    for (u64 turn = 1; m_live > 0; turn++) {
        int wait_ms = 0;
        if (pending.empty()) {
            Clock::duration wait = std::min(due, next_tick) - Clock::now();
            wait_ms = wait <= Clock::duration::zero()
                          ? 0
                          : (int)std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        }
        int n = epoll_wait(m_epoll, events.data(), (int)events.size(), wait_ms);
        if (n < 0 && errno != EINTR) {
            std::string error = std::string("cannot wait on sockets: ") + strerror(errno);
            for (LoadBotRun *b : m_bots)
                finish(*b, error);
            break;
        }
        ready.swap(pending);
        pending.clear();
        for (int i = 0; i < n; i++)
            ready.push_back(static_cast<LoadBotRun *>(events[i].data.ptr));
        for (LoadBotRun *b : ready) {
            if (b->phase == LOAD_DONE || b->turn == turn)
                continue;
            b->turn = turn;
            guarded(*b, [&] {
                u32 handled = b->bot->receiveReady(MESSAGES_PER_TURN);
                due = std::min(due, service(*b, Clock::now()));
                if (b->phase != LOAD_DONE && (handled == MESSAGES_PER_TURN || b->bot->hasUnreadInput()))
                    pending.push_back(b);
            });
        }
        ready.clear();
        now = Clock::now();
        if (now >= next_tick) {
            for (LoadBotRun *b : m_bots)
                if (b->phase != LOAD_DONE)
                    guarded(*b, [&] { b->bot->runTimeouts(); });
            next_tick += TRANSPORT_TICK;
            if (next_tick < now)
                next_tick = now + TRANSPORT_TICK;
            due = now; // what the time-outs found (a server gone, say) and the stop are seen now
        }
        if (now >= due) {
            due = Clock::time_point::max();
            for (LoadBotRun *b : m_bots)
                if (b->phase != LOAD_DONE)
                    guarded(*b, [&] { due = std::min(due, service(*b, now)); });
        }
    }
    if (m_epoll >= 0)
        close(m_epoll);
}

// The event loops a run uses: threads, or else one per CPU the process may run on; never more than bots.
u32 loadLoopCount(u32 threads, u32 clients) {
    if (threads == 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        threads = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? (u32)CPU_COUNT(&cpus) : 1;
    }
    return std::max<u32>(1, std::min(threads, clients));
}

int runLoad(const BotArgs &a, const Address &server) {
    LoadShared shared;
    shared.server = server;
    shared.join_timeout_ms = toMs(a.timeout);
    shared.clients = a.clients;
    Clock::time_point start = Clock::now();
    shared.deadline = start + durationOf(a.seconds);

    std::cout << "Load: " << a.clients << " bot" << (a.clients == 1 ? "" : "s") << " for " << a.seconds
              << " s against " << addressText(server) << std::endl;
    std::vector<std::unique_ptr<LoadBot>> bots;
    for (u32 i = 0; i < a.clients; i++) {
        bots.emplace_back(new LoadBot);
        bots.back()->name = a.name + std::to_string(i + 1);
    }
    // Bot i goes to loop i % loops; every loop joins its bots one right after the other.
    std::vector<LoadBotRun> runs(a.clients);
    u32 loop_count = loadLoopCount(a.threads, a.clients);
    std::vector<std::vector<LoadBotRun *>> shares(loop_count);
    for (u32 i = 0; i < a.clients; i++) {
        runs[i].result = bots[i].get();
        runs[i].index = i;
        shares[i % loop_count].push_back(&runs[i]);
    }
    std::vector<std::thread> threads;
    for (std::vector<LoadBotRun *> &share : shares)
        threads.emplace_back([&shared, share] { LoadLoop(share, shared).run(); });
    while (shared.loops_ready < loop_count)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    shared.go = true;

    // One progress line a second until every bot has finished.
    u64 last_blocks = 0;
    Clock::time_point last = start;
    // The seconds of the slices of FLOW_SLICE_SECONDS in which blocks arrived: the rate while blocks flow.
    // Slices much shorter than the progress lines, so that a few blocks sent again late in a run (changed
    // by water, say) do not count as a second of flowing each.
    double flowing = 0;
    u64 slice_blocks = 0;
    Clock::time_point slice_start = start;
    auto countSlice = [&] {
        Clock::time_point now = Clock::now();
        if (std::chrono::duration<double>(now - slice_start).count() < FLOW_SLICE_SECONDS)
            return;
        u64 blocks = 0;
        for (const auto &b : bots)
            blocks += b->blocks;
        if (blocks > slice_blocks)
            flowing += std::chrono::duration<double>(now - slice_start).count();
        slice_blocks = blocks;
        slice_start = now;
    };
    for (int second = 1;; second++) {
        Clock::time_point at = start + std::chrono::seconds(second);
        bool all_finished = false;
        while (Clock::now() < at) {
            countSlice();
            if (g_interrupted)
                shared.stop = true;
            all_finished = std::all_of(bots.begin(), bots.end(),
                                       [](const std::unique_ptr<LoadBot> &b) { return b->finished.load(); });
            if (all_finished)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (all_finished)
            break;
        u32 joined = 0, failed = 0;
        u64 blocks = 0;
        for (const auto &b : bots) {
            joined += b->joined ? 1 : 0;
            failed += b->finished && !b->joined ? 1 : 0;
            blocks += b->blocks;
        }
        Clock::time_point now = Clock::now();
        double dt = std::chrono::duration<double>(now - last).count();
        char line[160];
        snprintf(line, sizeof(line), "%5.1f s: joined %u/%u, failed %u, blocks %llu, %.0f blocks/s",
                 std::chrono::duration<double>(now - start).count(), joined, a.clients, failed,
                 (unsigned long long)blocks, dt > 0 ? (double)(blocks - last_blocks) / dt : 0.0);
        std::cout << line << std::endl;
        last_blocks = blocks;
        last = now;
    }
    for (std::thread &t : threads)
        t.join();
    countSlice();
    double elapsed = std::min(secondsSince(start), a.seconds);

    // The summary.
    u32 joined = 0, silent = 0;
    u64 blocks = 0, bad_messages = 0;
    std::vector<double> first_blocks, chat_delays;
    std::vector<std::string> errors;
    for (const auto &b : bots) {
        bad_messages += b->bad_messages;
        if (!b->error.empty() && std::find(errors.begin(), errors.end(), b->error) == errors.end())
            errors.push_back(b->error);
        if (!b->joined)
            continue;
        joined++;
        blocks += b->blocks;
        if (b->first_block >= 0)
            first_blocks.push_back(b->first_block);
        else
            silent++;
        chat_delays.insert(chat_delays.end(), b->chat_delays.begin(), b->chat_delays.end());
    }
    u32 failed = a.clients - joined;
    char line[256];
    std::cout << "Summary:" << std::endl;
    std::cout << "  bots: " << joined << " joined, " << failed << " failed";
    for (const std::string &e : errors)
        std::cout << (&e == &errors.front() ? " (" : "; ") << e;
    std::cout << (errors.empty() ? "" : ")") << std::endl;
    Spread first = spreadOf(first_blocks);
    std::cout << "  time to first block: "
              << (first.count > 0 ? formatSpreadMs(first) : std::string("none arrived")) << " ("
              << first.count << " of " << joined << " bots)" << std::endl;
    snprintf(line, sizeof(line), "  blocks: %llu in %.1f s, %.1f blocks/s in total, %.1f blocks/s per bot",
             (unsigned long long)blocks, elapsed, elapsed > 0 ? (double)blocks / elapsed : 0.0,
             elapsed > 0 && joined > 0 ? (double)blocks / elapsed / joined : 0.0);
    std::cout << line << std::endl;
    snprintf(line, sizeof(line), "  blocks while flowing: %.1f blocks/s over %.1f s with arrivals",
             flowing > 0 ? (double)blocks / flowing : 0.0, flowing);
    std::cout << line << std::endl;
    Spread chat = spreadOf(chat_delays);
    std::cout << "  chat round trip: ";
    if (joined < 2)
        std::cout << "needs two bots";
    else if (chat.count == 0)
        std::cout << "none of " << shared.probes_sent << " lines arrived";
    else
        std::cout << formatSpreadMs(chat) << " (" << chat.count << " arrivals of " << shared.probes_sent
                  << " lines)";
    std::cout << std::endl;
    if (bad_messages > 0)
        std::cout << "  malformed messages ignored: " << bad_messages << std::endl;

    if (failed > 0)
        return fail(std::to_string(failed) + " of " + std::to_string(a.clients) + " bots failed to join");
    if (silent > 0)
        return fail(std::to_string(silent) + " of " + std::to_string(joined) + " bots received no block");
    if (g_interrupted)
        return fail("interrupted");
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    BotArgs a;
    std::string error;
    if (!parseBotArgs(args, a, error)) {
        std::cerr << "cubeyard-bot: " << error << "\n"
                  << (a.command == BOT_COMMAND_NONE ? botUsage() : botCommandUsage(a.command));
        return 2;
    }
    if (a.help || a.command == BOT_COMMAND_NONE) {
        std::cout << (a.command == BOT_COMMAND_NONE ? botUsage() : botCommandUsage(a.command));
        return 0;
    }

    // Names and chat convert between bytes and wide text in the environment's locale; where it is the
    // plain C one, UTF-8 stands in for it, as on the server.
    const char *locale = setlocale(LC_CTYPE, "");
    if (locale == nullptr || strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0)
        setlocale(LC_CTYPE, "C.UTF-8");

    try {
        sockets_init();
        Address server;
        server.setPort(a.port);
        try {
            server.Resolve(a.address.c_str());
        } catch (ResolveError &e) {
            return fail("cannot find an IPv4 address for \"" + printableText(a.address) + "\"");
        }
        takeInterruptsOnAThreadOfTheirOwn();
        switch (a.command) {
        case BOT_COMMAND_STATUS:
            return runStatus(a, server);
        case BOT_COMMAND_CHAT:
            return runChat(a, server);
        case BOT_COMMAND_WATCH:
            return runWatch(a, server);
        case BOT_COMMAND_LOAD:
            return runLoad(a, server);
        case BOT_COMMAND_NONE:
            break;
        }
    } catch (std::exception &e) {
        return fail(e.what());
    }
    return 0;
}
