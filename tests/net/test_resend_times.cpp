// The resend bookkeeping of ReliablePacketBuffer against a frozen copy of the bookkeeping it replaced (every
// packet aged one by one), over random sends, acknowledgements and time-out steps: the same packets due, at
// the same steps, with the same times to the bit.
#include "net/channel.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace con;

namespace {

// Random sequences compared; fewer under the sanitizers.
const unsigned SEQUENCES = SANITIZED_BUILD ? 8 : 40;

// The reliable header follows the base header, and its first byte is the type, hence the 1.
u16 seqnumOf(const BufferedPacket &p) {
    return readU16(&p.data[BASE_HEADER_SIZE + 1]);
}

// The bookkeeping as it was: each packet carries its own times, and every step walks every packet.
class FrozenResendTimes {
public:
    // Keeps the list in ascending order across the wrap: 65535 goes between 65534 and 0, because 0
    // counts as higher than 65535. takeOvertaken relies on this order to stop early.
    void insert(const BufferedPacket &p) {
        auto i = m_list.begin();
        while (i != m_list.end() && !seqnum_higher(seqnumOf(*i), seqnumOf(p)))
            ++i;
        m_list.insert(i, p);
    }
    bool popSeqnumNoEx(u16 seqnum, float &totaltime) {
        for (auto i = m_list.begin(); i != m_list.end(); ++i) {
            if (seqnumOf(*i) == seqnum) {
                totaltime = i->totaltime;
                m_list.erase(i);
                return true;
            }
        }
        return false;
    }
    BufferedPacket popFirst() {
        BufferedPacket p = m_list.front();
        m_list.pop_front();
        return p;
    }
    // Both times grow by one float addition per step. Rounding depends on the sequence of
    // additions, so a buffer that keeps its times differently must still round alike to match bit
    // for bit.
    void incrementTimeouts(float dtime) {
        for (BufferedPacket &p : m_list) {
            p.time += dtime;
            p.totaltime += dtime;
        }
    }
    // Restarts only the time since the last send; totaltime runs on, so that a packet resent many
    // times can still reach the peer's time-out.
    void resetTimedOuts(float timeout) {
        for (BufferedPacket &p : m_list) {
            if (p.time >= timeout)
                p.time = 0.0;
        }
    }
    bool anyTotaltimeReached(float timeout) {
        for (const BufferedPacket &p : m_list) {
            if (p.totaltime >= timeout)
                return true;
        }
        return false;
    }
    // Returns copies and leaves the held packets as they are, so the caller has to fetch these
    // before resetTimedOuts clears the times that select them.
    std::list<BufferedPacket> getTimedOuts(float timeout) {
        std::list<BufferedPacket> timed_outs;
        for (const BufferedPacket &p : m_list) {
            if (p.time >= timeout)
                timed_outs.push_back(p);
        }
        return timed_outs;
    }
    // Counts, for the packets older than an acknowledged seqnum, how often they have been passed
    // over, and returns copies of those due for an early resend. A negative rtt returns before
    // anything is counted.
    std::list<BufferedPacket> takeOvertaken(u16 seqnum, float rtt) {
        std::list<BufferedPacket> lost;
        if (rtt < 0)
            return lost;
        float again_after = std::max(rtt * OVERTAKEN_RESEND_RTTS, OVERTAKEN_RESEND_MIN);
        u32 scanned = 0;
        for (BufferedPacket &p : m_list) {
            // The list is sorted, so the first packet that is not older than seqnum ends the scan;
            // OVERTAKEN_SCAN bounds the work when many are older.
            if (scanned++ >= OVERTAKEN_SCAN || !seqnum_higher(seqnum, seqnumOf(p)))
                break;
            // Stops at the top value instead of wrapping to 0, which would make a long overtaken
            // packet look new.
            if (p.overtaken < 0xffff)
                p.overtaken++;
            // A negative overtaken_resent_at means no early resend yet, so only the count matters.
            // After one at totaltime 1.0 with again_after 0.3, the packet is held back until 1.3,
            // while its count goes on growing.
            if (p.overtaken < OVERTAKEN_RESEND ||
                (p.overtaken_resent_at >= 0 && p.totaltime - p.overtaken_resent_at < again_after))
                continue;
            // Updated before the copy is made, so the returned packet carries the new count and
            // time too. The ordinary resend time is left alone.
            p.overtaken = 0;
            p.overtaken_resent_at = p.totaltime;
            lost.push_back(p);
        }
        return lost;
    }
    bool empty() const { return m_list.empty(); }
    size_t size() const { return m_list.size(); }
    // The seqnum of the packet at index i in buffer order.
    u16 seqnumAt(size_t i) const {
        auto it = m_list.begin();
        std::advance(it, i);
        return seqnumOf(*it);
    }

private:
    std::list<BufferedPacket> m_list;
};

BufferedPacket reliableDatagram(u16 seqnum) {
    BufferedPacket p(BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE + 1);
    memset(*p.data, 0, p.data.getSize());
    p.data[BASE_HEADER_SIZE] = TYPE_RELIABLE;
    writeU16(&p.data[BASE_HEADER_SIZE + 1], seqnum);
    return p;
}

// Stricter than ==, under which 0.0 and -0.0 would pass as the same.
bool sameBits(float a, float b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// Packets, times and counts alike, in the same order.
::testing::AssertionResult samePackets(const std::list<BufferedPacket> &got,
                                       const std::list<BufferedPacket> &frozen) {
    // Equal sizes are settled first, since the loop below advances f without checking for its end.
    if (got.size() != frozen.size())
        return ::testing::AssertionFailure() << got.size() << " packets, frozen " << frozen.size();
    auto f = frozen.begin();
    for (const BufferedPacket &g : got) {
        if (seqnumOf(g) != seqnumOf(*f) || !sameBits(g.time, f->time) || !sameBits(g.totaltime, f->totaltime) ||
            g.overtaken != f->overtaken || !sameBits(g.overtaken_resent_at, f->overtaken_resent_at))
            return ::testing::AssertionFailure()
                   << "seqnum " << seqnumOf(g) << " time " << g.time << " total " << g.totaltime << " overtaken "
                   << g.overtaken << "; frozen seqnum " << seqnumOf(*f) << " time " << f->time << " total "
                   << f->totaltime << " overtaken " << f->overtaken;
        ++f;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(ResendTimes, SameAsEveryPacketAgedOneByOne) {
    // Steps as the server takes them and as fractions that add up to a time-out exactly.
    const float steps[] = {0.0f, 0.1f, 0.05f, 0.025f, 0.03f, 1.0f / 3.0f};
    const float resend_timeouts[] = {0.333f, 0.5f, 0.1f, 3.0f};
    for (unsigned seed = 1; seed <= SEQUENCES; seed++) {
        // The seed alone determines a sequence, so the seed and op in the trace are enough to
        // repeat a failure.
        std::mt19937 rng(seed);
        auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
        auto below = [&](u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng); };
        ReliablePacketBuffer buffer;
        FrozenResendTimes frozen;
        u16 next = SEQNUM_INITIAL;
        for (int op = 0; op < 2000; op++) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " op " << op);
            u32 what = below(100);
            // Of 100 draws, 35 send, 25 acknowledge, 2 pop the first packet, 2 look for a missing
            // one and 36 step the time. A draw whose condition fails falls to a later branch: with
            // 300 or more held, a send draw becomes an acknowledgement. The limit is checked
            // before the batch, so 299 plus 4 can give 303.
            if (what < 35 && frozen.size() < 300) {
                // Sends, a few in one step.
                for (u32 n = below(4) + 1; n > 0; n--) {
                    BufferedPacket p = reliableDatagram(next++);
                    // One packet in twenty enters with times already on it, totaltime never below
                    // time, as not every inserted packet need start at zero.
                    if (below(20) == 0) {
                        p.time = uniform(0.0f, 1.0f);
                        p.totaltime = p.time + uniform(0.0f, 1.0f);
                    }
                    frozen.insert(p);
                    buffer.insert(p);
                }
            } else if (what < 60 && !frozen.empty()) {
                // An acknowledgement, mostly of one of the oldest, then the early resends it causes.
                size_t at = below(4) == 0 ? below((u32)frozen.size()) : below(std::min<u32>(3, frozen.size()));
                u16 seqnum = frozen.seqnumAt(at);
                // Different start values, so a pop that returns true without setting the total
                // fails the comparison below.
                float got_total = -1, frozen_total = -2;
                ASSERT_TRUE(buffer.popSeqnumNoEx(seqnum, got_total));
                ASSERT_TRUE(frozen.popSeqnumNoEx(seqnum, frozen_total));
                ASSERT_TRUE(sameBits(got_total, frozen_total));
                // One time in ten there is no usable rtt, and both sides must return nothing and
                // count nothing.
                float rtt = below(10) == 0 ? -1.0f : uniform(0.0f, 0.3f);
                ASSERT_TRUE(samePackets(buffer.takeOvertaken(seqnum, rtt), frozen.takeOvertaken(seqnum, rtt)));
            } else if (what < 62 && !frozen.empty()) {
                ASSERT_TRUE(samePackets({buffer.popFirst()}, {frozen.popFirst()}));
            } else if (what < 64) {
                float total;
                // This seqnum has not been sent yet, so no packet held can match it.
                EXPECT_FALSE(buffer.popSeqnumNoEx((u16)(next + 5), total));
            } else {
                // A step of the time-out pass, as RunTimeouts takes it.
                float dtime = below(3) == 0 ? uniform(0.0f, 0.2f) : steps[below(6)];
                buffer.incrementTimeouts(dtime);
                frozen.incrementTimeouts(dtime);
                float peer_timeout = below(2) == 0 ? 30.0f : uniform(0.5f, 5.0f);
                ASSERT_EQ(buffer.anyTotaltimeReached(peer_timeout), frozen.anyTotaltimeReached(peer_timeout));
                float resend_timeout = below(3) == 0 ? uniform(0.2f, 3.0f) : resend_timeouts[below(4)];
                // Fetched before the resets below, which would set the very times that make these
                // packets due to 0.
                ASSERT_TRUE(samePackets(buffer.getTimedOuts(resend_timeout), frozen.getTimedOuts(resend_timeout)));
                buffer.resetTimedOuts(resend_timeout);
                frozen.resetTimedOuts(resend_timeout);
            }
            // Everything held, with its times.
            ASSERT_EQ(buffer.size(), frozen.size());
            if (op % 8 == 0) {
                // No time is as low as this limit, so every held packet is returned and compared,
                // due or not. Doing it at every eighth op keeps the copying down.
                ASSERT_TRUE(samePackets(buffer.getTimedOuts(-1e30f), frozen.getTimedOuts(-1e30f)));
            }
        }
    }
}
