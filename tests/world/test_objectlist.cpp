// The block object list: ids, reading lists, stepping, moving objects between blocks, spawning, and the
// collision movement of moving objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/utility.h"
#include "world/map.h"
#include "world/mapblockobject.h"
#include "support/blankmap.h"

namespace {

// The whole list as bytes: a 16-bit count followed by the records.
std::string listOf(MapBlockObjectList &list) {
    std::ostringstream os(std::ios_base::binary);
    list.serialize(os, SER_FMT_VER_HIGHEST);
    return os.str();
}

// Applies a list stream to an existing list, so objects already there may be updated, replaced or
// removed.
void readList(MapBlockObjectList &list, const std::string &data) {
    std::istringstream is(data, std::ios_base::binary);
    list.update(is, SER_FMT_VER_HIGHEST, nullptr, 0);
}

std::string u16s(u16 v) {
    // Big-endian. The braces build the string from the two characters themselves, so zero bytes
    // are kept.
    return std::string{(char)(v >> 8), (char)(v & 0xff)};
}

// A record with the position given in hundredths.
std::string record(s16 id, u16 type, const std::string &body, v3s16 pos100 = v3s16()) {
    // Negative ids and coordinates become their two's complement: id -3 is written as ff fd.
    return u16s(id) + u16s(pos100.X) + u16s(pos100.Y) + u16s(pos100.Z) + u16s(type) + body;
}
std::string signBody(const std::string &text) {
    // A yaw of 0, the text length, then the text without a terminator.
    return u16s(0) + u16s((u16)text.size()) + text;
}
// Three speed components and a yaw, 2 bytes each, all zero.
const std::string RAT_BODY(8, '\0');

std::string signText(MapBlockObjectList &list, s16 id) {
    auto *sign = dynamic_cast<SignObject *>(list.get(id));
    // The marker covers both a missing object and one of another type, and keeps them apart from a
    // sign with empty text.
    return sign ? sign->getText() : "<no sign>";
}

} // namespace

TEST(ObjectList, AddGivesTheLowestFreeId) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    MapBlockObjectList &list = block.m_objects;
    EXPECT_EQ(list.getFreeId(), 0);
    block.resetChangedFlag();
    // An id of -1 asks the list to choose one. Adding through the block, unlike adding to the list
    // directly, is expected to set its changed flag.
    block.addObject(new SignObject(nullptr, -1, v3f()));
    EXPECT_TRUE(block.getChangedFlag());
    ASSERT_NE(list.get(0), nullptr);
    EXPECT_EQ(list.get(0)->m_id, 0);
    EXPECT_EQ(list.get(0)->m_block, &block);

    list.add(new SignObject(nullptr, 1, v3f()));
    list.add(new SignObject(nullptr, 3, v3f()));
    list.add(new SignObject(nullptr, -7, v3f())); // ids read from streams may be negative
    auto *obj = new SignObject(nullptr, -1, v3f());
    // Ids 0, 1 and 3 are taken, so the gap at 2 is filled first and the next free id is 4. The
    // negative id plays no part in the search.
    list.add(obj);
    EXPECT_EQ(obj->m_id, 2);
    EXPECT_EQ(list.getFreeId(), 4);
    list.add(nullptr); // only logged
    EXPECT_EQ(list.getCount(), 5u);
}

TEST(ObjectList, DuplicateIdIsRefused) {
    MapBlockObjectList list(nullptr);
    auto *first = new SignObject(nullptr, 5, v3f());
    list.add(first);
    SignObject second(nullptr, 5, v3f()); // the caller keeps ownership of a refused object
    EXPECT_THROW(list.add(&second), AlreadyExistsException);
    EXPECT_EQ(list.get(5), first);
    EXPECT_EQ(list.getCount(), 1u);
}

TEST(ObjectList, FullList) {
    MapBlockObjectList list(nullptr);
    // The loop ends when id wraps from 32767 to -32768, after adding the 32768 ids that can be
    // handed out.
    for (s16 id = 0; id >= 0; id++)
        list.add(new SignObject(nullptr, id, v3f()));
    EXPECT_THROW(list.getFreeId(), ContainerFullException);
    SignObject extra(nullptr, -1, v3f());
    EXPECT_THROW(list.add(&extra), ContainerFullException);
    EXPECT_EQ(list.getCount(), 32768u);
    // Freeing one id in the middle makes that id available again; the search does not just
    // continue from the highest.
    list.remove(1234);
    EXPECT_EQ(list.getFreeId(), 1234);
    list.add(new SignObject(nullptr, 1234, v3f()));

    // A stream that names every negative id and then breaks leaves all 65536 ids taken; the list then
    // writes as many objects as its count can say, in id order.
    std::string stream = u16s(32769);
    for (s16 id = -32768; id < 0; id++)
        stream += record(id, 2, signBody(""));
    // Type 9 is unknown, so reading stops there. Signs 1 to 32767 were not named yet and survive,
    // because unnamed objects go only after a complete read.
    EXPECT_THROW(readList(list, stream + record(0, 9, "")), SerializationError);
    // The broken record named id 0 and cost the list its old sign, so that id is filled again to
    // reach 65536.
    list.add(new SignObject(nullptr, 0, v3f()));
    EXPECT_EQ(list.getCount(), 65536u);
    MapBlockObjectList copy(nullptr);
    // The 16-bit count ends at 65535. Writing starts at -32768, so the one object left out is the
    // last, 32767.
    readList(copy, listOf(list));
    EXPECT_EQ(copy.getCount(), 65535u);
    EXPECT_NE(copy.get(-32768), nullptr);
    EXPECT_EQ(copy.get(32767), nullptr);
}

TEST(ObjectList, SerializesInIdOrder) {
    MapBlockObjectList list(nullptr);
    EXPECT_EQ(listOf(list), std::string("\0\0", 2));
    auto *b = new SignObject(nullptr, 9, v3f());
    b->setText("b");
    auto *a = new SignObject(nullptr, -3, v3f());
    a->setText("a");
    list.add(b);
    list.add(a);
    // Order follows the signed id, not the order of adding: -3 comes before 9, although its bytes
    // ff fd would be larger as an unsigned number.
    EXPECT_EQ(listOf(list), u16s(2) + record(-3, 2, signBody("a")) + record(9, 2, signBody("b")));
}

TEST(ObjectList, ReadingMakesTheListEqualToTheStream) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    MapBlockObjectList &list = block.m_objects;
    // Each starting object meets a different fate: 5 is named with another type, 6 with its own
    // type, and 7 is not named.
    list.add(new SignObject(nullptr, 5, v3f()));
    auto *rat = new RatObject(nullptr, 6, v3f(1, 1, 1));
    list.add(rat);
    list.add(new SignObject(nullptr, 7, v3f()));
    block.resetChangedFlag();

    // Id 8 appears twice and the later record wins, so four records leave three objects.
    readList(list, u16s(4) + record(5, 3, RAT_BODY) + record(6, 3, RAT_BODY, v3s16(200, 0, 0)) +
                       record(8, 2, signBody("first")) + record(8, 2, signBody("second")));

    EXPECT_EQ(list.getCount(), 3u);
    ASSERT_NE(list.get(5), nullptr);
    EXPECT_EQ(list.get(5)->getTypeId(), MAPBLOCKOBJECT_TYPE_RAT); // replaced: another type
    EXPECT_EQ(list.get(5)->m_block, &block);
    EXPECT_EQ(list.get(6), rat); // kept: the position went through updatePos
    EXPECT_FLOAT_EQ(rat->m_pos.X, 200 * 0.010000001f);
    // The old position becomes the start of the displayed movement towards the new one.
    EXPECT_EQ(rat->m_oldpos, v3f(1, 1, 1));
    EXPECT_EQ(list.get(7), nullptr); // not named
    EXPECT_EQ(signText(list, 8), "second");
    // Loading is not an edit, so the block must not count as changed.
    EXPECT_FALSE(block.getChangedFlag());

    // A count of zero names nobody, which empties the list.
    readList(list, std::string("\0\0", 2));
    EXPECT_EQ(list.getCount(), 0u);
}

TEST(ObjectList, UnknownTypeStopsReading) {
    MapBlockObjectList list(nullptr);
    for (s16 id = 1; id <= 3; id++)
        list.add(new SignObject(nullptr, id, v3f()));
    // The message matters here as well as the type, hence try and catch; FAIL leaves the test if
    // nothing is thrown.
    try {
        readList(list,
                 u16s(3) + record(1, 2, signBody("new")) + record(2, 9, "") + record(3, 2, signBody("x")));
        FAIL() << "no error";
    } catch (SerializationError &e) {
        EXPECT_STREQ(e.what(), "MapBlockObjectList::update(): Unknown MapBlockObject type");
    }
    EXPECT_EQ(signText(list, 1), "new");
    // The old object 2 is gone although its replacement could not be made.
    EXPECT_EQ(list.get(2), nullptr);
    EXPECT_EQ(signText(list, 3), ""); // not yet named: kept as it was
    EXPECT_EQ(list.getCount(), 2u);
}

TEST(ObjectList, CountBeyondTheData) {
    MapBlockObjectList list(nullptr);
    list.add(new SignObject(nullptr, 1, v3f()));
    // One record follows a count of 65535. The error comes when the data runs out, after object 0
    // was added and before unnamed objects are dropped, so both ids 0 and 1 remain.
    EXPECT_THROW(readList(list, u16s(65535) + record(0, 2, signBody("a"))), SerializationError);
    EXPECT_EQ(list.getCount(), 2u);
    EXPECT_EQ(signText(list, 0), "a");
}

TEST(ObjectList, GetObjectsWithinDistance) {
    MapBlockObjectList list(nullptr);
    list.add(new SignObject(nullptr, 1, v3f(10, 0, 0)));
    list.add(new SignObject(nullptr, 2, v3f(30, 0, 0)));
    list.add(new SignObject(nullptr, 3, v3f(0, 20, 0)));
    std::vector<DistanceSortedObject> found;
    // The limit is inclusive: the object at exactly 20 is found, the one at 30 is not.
    list.getObjects(v3f(0, 0, 0), 20, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].obj->m_id, 1);
    EXPECT_FLOAT_EQ(found[0].d, 10);
    EXPECT_EQ(found[1].obj->m_id, 3);
}

TEST(ObjectList, StepDeletesRatsPastTheirAge) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    auto *rat = new RatObject(nullptr, -1, v3f(80, 80, 80));
    // Chosen so that 0.5 s more gives exactly 60, which is still allowed, and another 0.25 s gives
    // 60.25, which is not.
    rat->m_age = 59.5f;
    block.addObject(rat);
    // The age must not advance here either; otherwise the next step would already pass 60 and
    // delete the rat.
    block.m_objects.step(0.5f, false, 0); // not the server: nothing happens
    EXPECT_EQ(rat->m_pos, v3f(80, 80, 80));
    block.m_objects.step(0.5f, true, 0);
    EXPECT_EQ(block.m_objects.getCount(), 1u);
    // The rat is removed inside this call, so the pointer is not used after it.
    block.m_objects.step(0.25f, true, 0);
    EXPECT_EQ(block.m_objects.getCount(), 0u);
}

TEST(ObjectList, RatWalkingOutOfItsBlock) {
    enum Neighbour { LOADED, UNLOADED, DUMMY, FULL, NO_MAP };
    // A fresh map and rat per case. Only a loaded neighbour with a free id takes the rat; in the
    // other four cases it must stay where it was.
    for (Neighbour n : {LOADED, UNLOADED, DUMMY, FULL, NO_MAP}) {
        BlankMap map;
        MapBlock lonely(nullptr, v3s16(0, 0, 0));
        // Without a parent map the block has no way to look up a neighbour.
        MapBlock *block = n == NO_MAP ? &lonely : map.makeBlock(v3s16(0, 0, 0));
        MapBlock *east = nullptr;
        if (n == LOADED || n == FULL)
            east = map.makeBlock(v3s16(1, 0, 0));
        if (n == DUMMY)
            map.emergeSector(v2s16(1, 0))->insertBlock(new MapBlock(&map, v3s16(1, 0, 0), true));
        // This sign takes id 0, so the arriving rat must be given 1 instead of keeping its old 3.
        if (n == LOADED)
            east->addObject(new SignObject(nullptr, -1, v3f()));
        // Ids 0 to 32767 are all used up, so the neighbour exists but cannot number another
        // object.
        if (n == FULL)
            for (s16 id = 0; id >= 0; id++)
                east->m_objects.add(new SignObject(nullptr, id, v3f()));
        // The setup may have marked the block; clearing it leaves the rat's arrival as the only
        // cause.
        if (east)
            east->resetChangedFlag();

        // Facing +X at 20 units per second: 0.2 s take it from node 15 into node 16.
        auto *rat = new RatObject(nullptr, 3, v3f(154.9f, 50, 50));
        block->addObject(rat);
        block->m_objects.step(0.2f, true, 0);

        if (n == LOADED) {
            EXPECT_EQ(block->m_objects.getCount(), 0u);
            EXPECT_EQ(east->m_objects.get(1), rat);
            EXPECT_EQ(rat->m_id, 1);
            EXPECT_EQ(rat->m_block, east);
            // The position is made relative to the new block, whose origin lies 16 * 10 = 160
            // further along X, giving -1.1.
            EXPECT_NEAR(rat->m_pos.X, 158.9f - 160, 1e-3);
            EXPECT_TRUE(east->getChangedFlag());
        } else {
            // It keeps its id and block, and its position simply runs past the block's edge.
            EXPECT_EQ(block->m_objects.get(3), rat) << n;
            EXPECT_EQ(rat->m_block, block);
            EXPECT_NEAR(rat->m_pos.X, 158.9f, 1e-3) << n;
            if (east) {
                // A failed hand-over must leave no trace in the neighbour.
                EXPECT_FALSE(east->getChangedFlag());
            }
        }
    }
}

TEST(ObjectList, SpawnsRatsOnDarkGround) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    MapNode stone(CONTENT_STONE), sunlit(CONTENT_AIR, 0x0f);
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++)
            block.setNode(v3s16(x, 0, z), stone);
    // One sunlit corner is enough to give the block a day/night difference, which is asserted
    // before any stepping.
    block.setNode(v3s16(15, 15, 15), sunlit);
    block.updateDayNightDiff();
    ASSERT_TRUE(block.getDayNightDiff());

    // Predicts the random draws of the spawning step: the next timer, then Z, then X. The order
    // has to match the draws in stepObjects, or the expected values shift.
    srand(7);
    int timer = rand() % 300;
    s16 z = rand() % 15;
    s16 x = rand() % 15;
    // The same seed again, so that the block draws the numbers just predicted.
    srand(7);
    block.stepObjects(30, true, 1000); // starts the timer at 60: 30 left
    EXPECT_EQ(block.m_objects.getCount(), 0u);
    EXPECT_FLOAT_EQ(block.m_spawn_timer, 30);
    block.resetChangedFlag();
    // 30 - 31 leaves -1, and the new interval is added to it, so the overshoot is not lost.
    block.stepObjects(31, true, 1000);
    EXPECT_FLOAT_EQ(block.m_spawn_timer, -1.0f + timer);
    ASSERT_EQ(block.m_objects.getCount(), 1u);
    MapBlockObject *rat = block.m_objects.get(0);
    EXPECT_EQ(rat->getTypeId(), MAPBLOCKOBJECT_TYPE_RAT);
    // The rat appears in the node above the stone, at Y 10, since nodes are 10 units wide.
    EXPECT_EQ(rat->m_pos, v3f(x * 10, 10, z * 10));
    EXPECT_TRUE(block.getChangedFlag());
}

// Collision movement of a rat (box -3..3, -2.5..2.5, -3..3) in a block without neighbours.
class RatMove : public ::testing::Test {
protected:
    MapBlock block{nullptr, v3s16(0, 0, 0)};
    void stone(v3s16 p) {
        MapNode n(CONTENT_STONE);
        block.setNode(p, n);
    }
    // The block takes over the rat; the pointer stays good for as long as the fixture's block
    // keeps it.
    RatObject *rat(v3f pos, v3f speed) {
        auto *r = new RatObject(nullptr, -1, pos);
        r->m_speed = speed;
        block.addObject(r);
        return r;
    }
};

TEST_F(RatMove, GravityWithoutCollisionBox) {
    RatObject *r = rat(v3f(50, 50, 50), v3f());
    // The pointer is cleared after the delete, so move sees a rat without a box.
    delete r->m_collision_box;
    r->m_collision_box = nullptr;
    // Speed changes before position: -98.1 * 0.1 = -9.81, then -9.81 * 0.1 = -0.981. With the old
    // speed the rat would not have moved.
    r->move(0.1f, v3f(0, -98.1f, 0));
    EXPECT_NEAR(r->m_speed.Y, -9.81f, 1e-4);
    EXPECT_NEAR(r->m_pos.Y, 50 - 0.981f, 1e-4);
}

TEST_F(RatMove, StandsOnStone) {
    stone(v3s16(5, 4, 5)); // top at 45
    // The box reaches 2.5 below the centre, so the rat starts exactly on the surface.
    RatObject *r = rat(v3f(50, 47.5f, 50), v3f());
    r->move(0.1f, v3f(0, -98.1f, 0));
    EXPECT_FLOAT_EQ(r->m_pos.Y, 47.5f);
    EXPECT_EQ(r->m_speed.Y, 0);
    EXPECT_TRUE(r->m_touching_ground);
}

TEST_F(RatMove, SpeedCaps) {
    // In 0.01 s a speed of 100 moves the full 1 unit, 300 moves 2 as if it were 200, and 20000
    // does not move at all.
    const struct { f32 speed, moved; } cases[] = {{300, 2}, {20000, 0}, {100, 1}};
    for (const auto &c : cases) {
        RatObject *r = rat(v3f(80, 80, 80), v3f(c.speed, 0, 0));
        r->move(0.01f, v3f());
        EXPECT_NEAR(r->m_pos.X, 80 + c.moved, 1e-3) << c.speed;
        EXPECT_FALSE(r->m_touching_ground);
    }
}

TEST_F(RatMove, StepsUpOnlyLowEdges) {
    stone(v3s16(6, 5, 5)); // X from 55, top at 55
    // The edge is 1.0, 1.4 or 2.0 above the rat's bottom. The first two are passed and give the
    // full 2 units; the last blocks the rat, which stays at 50.5 instead of closing the gap to the
    // stone.
    const struct { f32 top_above_bottom, x; } cases[] = {{1.0f, 52.5f}, {1.4f, 52.5f}, {2.0f, 50.5f}};
    for (const auto &c : cases) {
        RatObject *r = rat(v3f(50.5f, 55 - c.top_above_bottom + 2.5f, 50), v3f(20, 0, 0));
        r->move(0.1f, v3f());
        EXPECT_NEAR(r->m_pos.X, c.x, 1e-3) << c.top_above_bottom;
        // Only the blocked case loses its X speed.
        EXPECT_EQ(r->m_speed.X == 0, c.x == 50.5f) << c.top_above_bottom;
    }
}

TEST_F(RatMove, UnreadableNodesAreSolidAndOutsideTheBlockNothingMoves) {
    // Y -2.5 puts the bottom at -5, the lower face of node row 0.
    RatObject *r = rat(v3f(50, -2.5f, 50), v3f()); // bottom on the unreadable nodes below the block
    r->move(0.1f, v3f(0, -98.1f, 0));
    EXPECT_FLOAT_EQ(r->m_pos.Y, -2.5f);
    EXPECT_TRUE(r->m_touching_ground);

    RatObject *out = rat(v3f(-10, 50, 50), v3f(5, 0, 0));
    // X -10 is in node -1, outside the block, so move gives up before applying even gravity to the
    // speed.
    out->move(0.1f, v3f(0, -98.1f, 0));
    EXPECT_EQ(out->m_pos, v3f(-10, 50, 50));
    EXPECT_EQ(out->m_speed, v3f(5, 0, 0));
}

TEST(MovingObject, DisplayInterpolation) {
    RatObject r(nullptr, 0, v3f(0, 0, 0));
    // Advances the timer to 0.1, which the first update then takes as its interval.
    r.simpleMove(0.1f);
    r.updatePos(v3f(10, 0, 0)); // first interval: the timer
    EXPECT_FLOAT_EQ(r.m_update_interval, 0.1f);
    // Half an interval shows the rat halfway between 0 and 10.
    r.simpleMove(0.05f);
    EXPECT_FLOAT_EQ(r.getRelativeShowPos().X, 5);
    // 0.25 s would be 2.5 intervals; the limit of 1.5 gives 10 * 1.5 = 15.
    r.simpleMove(0.2f); // at most 1.5 intervals ahead
    EXPECT_FLOAT_EQ(r.getRelativeShowPos().X, 15);
    r.updatePos(v3f(20, 0, 0));
    // The next movement starts from the shown 15 and not from the received 10, so the display does
    // not jump.
    EXPECT_EQ(r.m_oldpos, v3f(15, 0, 0));
    // The interval is smoothed: a tenth of the measured 0.25 s and nine tenths of the old 0.1 s,
    // giving 0.115.
    EXPECT_FLOAT_EQ(r.m_update_interval, 0.1f * 0.25f + 0.9f * 0.1f);
}
