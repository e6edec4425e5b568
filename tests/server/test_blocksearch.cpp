// The block search against its frozen reference over random clients and settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "server/blocksending.h"
#include "test_blocksending_reference.h"

namespace {

// A client's records and a map, drawn at random around a center; emerge requests are recorded.
struct RandomContext {
    // The tests put each drawn position into at most one of these sets. A position in none of them
    // counts as ABSENT, and so does everything outside the cube they fill.
    std::set<v3s16> in_flight, sent_blocks, dummies, loaded;
    bool queue_busy = false;
    std::vector<std::pair<v3s16, bool>> requests;

    bool inFlight(v3s16 p) const { return in_flight.count(p) != 0; }
    bool sent(v3s16 p) const { return sent_blocks.count(p) != 0; }
    BlockPresence presence(v3s16 p) const {
        if (loaded.count(p) != 0)
            return BlockPresence::LOADED;
        return dummies.count(p) != 0 ? BlockPresence::DUMMY : BlockPresence::ABSENT;
    }
    // Like the emerge queue: one open request per client.
    void emerge(v3s16 p, bool generate) {
        // Later requests are dropped without a sign to the caller, so requests holds one entry at
        // most, and none while the queue is busy.
        if (!queue_busy && requests.empty())
            requests.emplace_back(p, generate);
    }
};

struct Outcome {
    std::vector<std::pair<f32, v3s16>> chosen;
    std::vector<std::pair<v3s16, bool>> requests;
    s32 nearest;
    // Order counts in both lists, and the priorities are compared as exact floats: a search that
    // picks the same blocks in another order is unequal.
    bool operator==(const Outcome &o) const {
        return chosen == o.chosen && requests == o.requests && nearest == o.nearest;
    }
};

// The context is taken by value. Each search records its request in its own copy, so one run
// cannot use up the single open request of the next.
template <typename Search> Outcome run(Search search_fn, const BlockSearch &search, RandomContext context) {
    std::vector<PrioritySortedBlockTransfer> dest;
    Outcome o;
    o.nearest = search_fn(search, context, 7, dest);
    for (const auto &q : dest) {
        EXPECT_EQ(q.peer_id, 7);
        o.chosen.emplace_back(q.priority, q.pos);
    }
    o.requests = context.requests;
    return o;
}

} // namespace

TEST(BlockSearch, ShellOffsetsAreTheShellsInSearchOrder) {
    for (s16 d = 0; d <= BLOCK_SEARCH_DISTANCE_MAX; d++) {
        std::list<v3s16> list;
        frozen_blocksearch::getFacePositions(list, (u16)d);
        EXPECT_EQ(shellOffsets(d), std::vector<v3s16>(list.begin(), list.end())) << d;
    }
}

TEST(BlockSearch, ChoosesWhatTheFrozenSearchChooses) {
    std::mt19937 rng(18);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int chose_some = 0, requested_some = 0, stopped_by_limit = 0;
    for (int round = 0; round < 400; round++) {
        BlockSearch search;
        // Near the origin, or near the world limit so that shells reach over it.
        s16 reach = round % 4 == 0 ? (s16)(MAP_GENERATION_LIMIT - 3) : (s16)8;
        search.center = v3s16((s16)uniform(-reach, reach), (s16)uniform(-8, 8), (s16)uniform(-reach, reach));
        // The second draw of Y replaces the first and puts the center at most 4 below the limit,
        // so a d_max of 5 or more reaches past it.
        if (round % 4 == 0)
            search.center.Y = (s16)(MAP_GENERATION_LIMIT - uniform(0, 4));
        // Only every fiftieth round, 8 of the 400, may draw a distance up to the maximum; the
        // others stay within 7 shells.
        search.d_max = (s16)(round % 50 == 0 ? uniform(0, BLOCK_SEARCH_DISTANCE_MAX) : uniform(0, 7));
        search.d_start = (s16)uniform(0, search.d_max);
        search.d_max_gen = (s16)uniform(-1, 8);
        search.limit_near = (u16)uniform(0, 6);
        search.limit_far = uniform(0, 2) == 0 ? 0 : search.limit_near;
        search.selected = (u32)uniform(0, 3);

        RandomContext context;
        context.queue_busy = uniform(0, 3) == 0;
        int density = uniform(0, 100);
        // At most 17 * 17 * 17 positions are drawn; in the rounds with a larger d_max the shells
        // beyond 8 meet only missing blocks.
        s16 r = std::min<s16>(search.d_max, 8);
        for (s16 z = -r; z <= r; z++)
            for (s16 y = -r; y <= r; y++)
                for (s16 x = -r; x <= r; x++) {
                    v3s16 p = search.center + v3s16(x, y, z);
                    int roll = uniform(0, 99);
                    // The roll is cut into bands. With a density of 60, rolls 0 to 14 are sent, 15
                    // to 17 in flight, 18 to 24 placeholders, 25 to 59 loaded, and from 60 on the
                    // block is missing.
                    if (roll < density / 4)
                        context.sent_blocks.insert(p);
                    else if (roll < density / 4 + 3)
                        context.in_flight.insert(p);
                    else if (roll < density / 4 + 10)
                        context.dummies.insert(p);
                    else if (roll < density)
                        context.loaded.insert(p);
                }

        Outcome expected = run(frozen_blocksearch::searchBlocks<RandomContext>, search, context);
        Outcome got = run(searchBlocks<RandomContext>, search, context);
        ASSERT_TRUE(got == expected) << "round " << round << " d " << search.d_start << ".." << search.d_max;
        chose_some += !expected.chosen.empty();
        requested_some += !expected.requests.empty();
        // A limit_far of 0 is left out because the comparison would then hold in every round and
        // the count would say nothing.
        stopped_by_limit +=
            expected.chosen.size() + search.selected >= search.limit_far && search.limit_far > 0;
    }
    // The rounds cover choosing, emerging and stopping at the limits.
    EXPECT_GT(chose_some, 100);
    EXPECT_GT(requested_some, 50);
    EXPECT_GT(stopped_by_limit, 30);
}

// A walk that chose nothing and met only blocks to emerge is resumed at the first of them once its request
// is done (the block a placeholder now, or still missing): it requests what a whole walk would, and tells
// the same nearest shell.
TEST(BlockSearch, AResumedWalkRequestsWhatAWholeWalkWould) {
    std::mt19937 rng(24);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int resumed = 0, requested_again = 0, ended = 0;
    for (int round = 0; round < 300; round++) {
        BlockSearch search;
        search.center = v3s16((s16)uniform(-8, 8), (s16)uniform(-8, 8), (s16)uniform(-8, 8));
        search.d_max = (s16)uniform(0, 5);
        search.d_start = (s16)uniform(0, search.d_max);
        search.d_max_gen = (s16)uniform(-1, 6);
        search.limit_near = search.limit_far = (u16)uniform(1, 6);
        // At least one place under the limit stays free, so the walk is not at its limit before it
        // starts.
        search.selected = (u32)uniform(0, search.limit_far - 1);
        RandomContext context;
        int dummies = uniform(0, 100);
        for (s16 z = -5; z <= 5; z++)
            for (s16 y = -5; y <= 5; y++)
                for (s16 x = -5; x <= 5; x++) {
                    v3s16 p = search.center + v3s16(x, y, z);
                    int roll = uniform(0, 99);
                    // No position is ever put into loaded, so nothing can be chosen and the walk
                    // meets only blocks to emerge. With dummies at 50, 50 * 65 / 100 gives 32:
                    // rolls 35 to 66 are placeholders and the rest are missing.
                    if (roll < 30)
                        context.sent_blocks.insert(p);
                    else if (roll < 35)
                        context.in_flight.insert(p);
                    else if (roll < 35 + dummies * 65 / 100)
                        context.dummies.insert(p);
                }
        Outcome first = run(frozen_blocksearch::searchBlocks<RandomContext>, search, context);
        ASSERT_TRUE(first.chosen.empty());
        // Without a request there is no block to resume at, so the round is not counted.
        if (first.requests.empty())
            continue;
        // The request is done: mostly the block is a placeholder now, sometimes it could not be made.
        v3s16 done = first.requests.front().first;
        bool again = uniform(0, 4) == 0;
        // The context's own requests are still empty, since the first run recorded into a copy.
        // Both runs below can therefore make a request again.
        if (!again)
            context.dummies.insert(done);
        // The whole walk starts over from the original d_start on the changed map and is the
        // measure for the resumed one.
        Outcome expected = run(frozen_blocksearch::searchBlocks<RandomContext>, search, context);
        BlockSearch resume = search;
        // The resumed walk skips what the first one had passed: it begins in the nearest shell the
        // first walk reported, at the block that was requested.
        resume.d_start = (s16)first.nearest;
        resume.resume = true;
        resume.resume_at = done;
        Outcome got = run(searchBlocks<RandomContext>, resume, context);
        ASSERT_TRUE(got == expected) << "round " << round;
        resumed++;
        requested_again += again;
        ended += expected.requests.empty();
    }
    // These counts guard against a test that passes because nearly every round was skipped, or
    // because the block never stayed missing or the walk never ran out of requests.
    EXPECT_GT(resumed, 100);
    EXPECT_GT(requested_again, 10);
    EXPECT_GT(ended, 3);
}
