// The block object types: records, reading back, texts and the rat's behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/utility.h"
#include "world/mapblock.h"
#include "world/mapblockobject.h"

namespace {

// The bytes of one object, without the count that a list writes in front.
std::string recordOf(MapBlockObject &obj) {
    std::ostringstream os(std::ios_base::binary);
    obj.serialize(os, SER_FMT_VER_HIGHEST);
    return os.str();
}

std::string hex(const std::string &s) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would give a negative index into digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads one object through a list, as a block's loader does.
MapBlockObject *readBack(MapBlockObjectList &list, const std::string &record) {
    // A count of 1 turns the lone record into a list stream. Its length is given because it starts
    // with a zero byte.
    std::istringstream is(std::string("\x00\x01", 2) + record, std::ios_base::binary);
    list.update(is, SER_FMT_VER_HIGHEST, nullptr, 0); // a record shorter than its id has thrown here
    // The object is found by the id in the first two bytes. The list owns it, and the next read
    // into the same list may delete it.
    return list.get(readS16(reinterpret_cast<const u8 *>(record.data())));
}

} // namespace

TEST(ObjectRecord, Layouts) {
    // Scaled values are cut towards zero, not rounded: 12.345 * 100 = 1234.5 is stored as 1234
    // (04d2), and 0.009 becomes 0.
    RatObject rat(nullptr, 7, v3f(12.345f, -0.5f, 0.009f));
    // Speeds are stored times 10: 1.25 gives 12 (000c) and -3 gives -30 (ffe2).
    rat.m_speed = v3f(1.25f, -3.0f, 0.04f);
    // The yaw is stored times 10 as well: 455 is 01c7.
    rat.m_yaw = 45.5f;
    SignObject sign(nullptr, 1, v3f(0, 0, 0));
    sign.setText("hi");
    // -90 * 10 = -900, stored as fc7c.
    sign.setYaw(-90);
    ItemObject item(nullptr, -2, v3f(1, 2, 3));
    item.setItemString("MaterialItem 1 1");

    // id, position x 100, type, body
    EXPECT_EQ(hex(recordOf(rat)), "0007"
                                  "04d2"
                                  "ffce"
                                  "0000"
                                  "0003"
                                  "000c"
                                  "ffe2"
                                  "0000"
                                  "01c7");
    EXPECT_EQ(hex(recordOf(sign)), "0001"
                                   "0000"
                                   "0000"
                                   "0000"
                                   "0002"
                                   "fc7c"
                                   "0002"
                                   "6869");
    // Id -2, position 100, 200, 300, type 4 and text length 16. The header length 12 is given
    // because it contains zero bytes.
    EXPECT_EQ(recordOf(item),
              std::string("\xff\xfe\x00\x64\x00\xc8\x01\x2c\x00\x04\x00\x10", 12) + "MaterialItem 1 1");
    // 2 bytes of id, 6 of position, 2 of type and 8 of body.
    EXPECT_EQ(recordOf(rat).size(), 18u);
}

TEST(ObjectRecord, ScaledValuesBeyondTheRangeSaturate) {
    // 400 * 100 = 40000 does not fit into 16 signed bits. It has to stop at 32767 (7fff); wrapping
    // would give -25536 and throw the object to the other side.
    RatObject rat(nullptr, 0, v3f(400.0f, -400.0f, 0));
    rat.m_speed = v3f(5000.0f, -5000.0f, 0);
    EXPECT_EQ(hex(recordOf(rat)), "0000"
                                  "7fff"
                                  "8000"
                                  "0000"
                                  "0003"
                                  "7fff"
                                  "8000"
                                  "0000"
                                  "0000");
}

TEST(ObjectRecord, RoundTripsWithReadFactors) {
    MapBlockObjectList list(nullptr);

    RatObject rat(nullptr, 7, v3f(12.345f, -0.5f, 0.009f));
    rat.m_speed = v3f(1.25f, -3.0f, 0.04f);
    rat.m_yaw = 45.5f;
    auto *r = dynamic_cast<RatObject *>(readBack(list, recordOf(rat)));
    ASSERT_NE(r, nullptr);
    // The expected value starts from the stored integer 1234, since the fraction was lost in
    // writing. The exact read factor is part of what is checked.
    EXPECT_FLOAT_EQ(r->m_pos.X, 1234 * 0.010000001f);
    EXPECT_FLOAT_EQ(r->m_pos.Y, -0.5f);
    EXPECT_FLOAT_EQ(r->m_pos.Z, 0);
    EXPECT_FLOAT_EQ(r->m_speed.X, 12 * 0.099999994f);
    EXPECT_FLOAT_EQ(r->m_speed.Y, -30 * 0.099999994f);
    EXPECT_FLOAT_EQ(r->m_speed.Z, 0);
    EXPECT_FLOAT_EQ(r->m_yaw, 45.5f);
    EXPECT_EQ(r->m_id, 7);

    SignObject sign(nullptr, 1, v3f(0, 0, 0));
    // Set directly, because setText would cut the text to 50 characters.
    sign.m_text = std::string(60, 'x'); // a stored text longer than setText allows is read whole
    sign.setYaw(-90);
    // This stream names only id 1, so reading it into the same list removes rat 7; r must not be
    // used from here on.
    auto *s = dynamic_cast<SignObject *>(readBack(list, recordOf(sign)));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getText(), std::string(60, 'x'));
    EXPECT_FLOAT_EQ(s->getYaw(), -90);

    ItemObject item(nullptr, 3, v3f(1, 2, 3));
    item.setItemString("MaterialItem 1 1");
    auto *i = dynamic_cast<ItemObject *>(readBack(list, recordOf(item)));
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->getItemString(), "MaterialItem 1 1");
}

TEST(ObjectRecord, TruncatedRecordsThrowAndLeaveNoObject) {
    SignObject sign(nullptr, 4, v3f(1, 2, 3));
    sign.setText("hello");
    RatObject rat(nullptr, 4, v3f(1, 2, 3));
    ItemObject item(nullptr, 4, v3f(1, 2, 3));
    item.setItemString("CraftItem lump 2");
    // The casts give the three pointers one common type, which the braced list needs.
    for (MapBlockObject *obj : {(MapBlockObject *)&sign, (MapBlockObject *)&rat, (MapBlockObject *)&item}) {
        std::string record = recordOf(*obj);
        // Tries each proper prefix, from no bytes at all to one byte short, so the data ends in
        // turn inside the id, position, type and body.
        for (size_t len = 0; len < record.size(); len++) {
            // A new list per length, so the zero count below shows that this attempt left nothing
            // behind.
            MapBlockObjectList list(nullptr);
            EXPECT_THROW(readBack(list, record.substr(0, len)), SerializationError)
                << "type " << obj->getTypeId() << ", " << len << " bytes";
            EXPECT_EQ(list.getCount(), 0u);
        }
    }
}

TEST(ObjectRecord, TruncatedBodyKeepsAnExistingObjectsFields) {
    MapBlockObjectList list(nullptr);
    auto *old = new SignObject(nullptr, 4, v3f(0, 0, 0));
    old->setText("old");
    list.add(old);

    SignObject sign(nullptr, 4, v3f(1, 2, 3));
    sign.setText("a longer text");
    std::string record = recordOf(sign);
    // Only the last letter is missing: yaw and length can be read, and the failure comes in the
    // text.
    EXPECT_THROW(readBack(list, record.substr(0, record.size() - 1)), SerializationError);
    // The same object stays in the list with its old text, so the new text may be stored only once
    // it has been read completely.
    ASSERT_EQ(list.get(4), old);
    EXPECT_EQ(old->getText(), "old");
}

TEST(ObjectRecord, TextLengthBeyondTheData) {
    // A sign whose text claims 60000 bytes of which 2 are there.
    std::string record("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\xea\x60hi", 16);
    MapBlockObjectList list(nullptr);
    EXPECT_THROW(readBack(list, record), SerializationError);
    EXPECT_EQ(list.getCount(), 0u);
}

TEST(Objects, Texts) {
    SignObject sign(nullptr, -1, v3f());
    sign.setText("hi");
    ItemObject item(nullptr, -1, v3f());
    item.setItemString("MaterialItem 1 1");
    RatObject rat(nullptr, -1, v3f());

    // The calls go through base pointers, so they reach each type's override. The rat's inventory
    // string ends in a space.
    const struct {
        MapBlockObject *obj;
        const char *inventory, *info;
    } cases[] = {
        {&sign, "Sign hi", "\"hi\""},
        {&item, "ItemObj MaterialItem 1 1", "\"MaterialItem 1 1\""},
        {&rat, "Rat ", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.obj->getInventoryString(), c.inventory);
        EXPECT_EQ(c.obj->infoText(), c.info);
    }
    // The qualified name bypasses the override and calls the base version.
    EXPECT_EQ(rat.MapBlockObject::getInventoryString(), "None");
}

TEST(Objects, SetTextCutsAndMarksTheBlockChanged) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    block.resetChangedFlag();
    // The sign only points at the block and is not in its list; that pointer is enough for setText
    // to mark the block.
    SignObject sign(&block, 0, v3f());
    std::string text;
    // Running letters, not one repeated character, so the comparison shows that the first 50 were
    // kept.
    for (int i = 0; i < 60; i++)
        text += (char)('a' + i % 26);
    sign.setText(text);
    EXPECT_EQ(sign.getText(), text.substr(0, 50));
    EXPECT_TRUE(block.getChangedFlag());
}

TEST(Objects, AbsolutePosition) {
    MapBlock block(nullptr, v3s16(1, -2, 0));
    SignObject in_block(&block, 0, v3f(5, 6, 7));
    SignObject loose(nullptr, 0, v3f(5, 6, 7));
    // A block is 160 units wide: 160 + 5 = 165, -320 + 6 = -314, and Z stays 7.
    EXPECT_EQ(in_block.getAbsolutePos(), v3f(165, -314, 7));
    // Without a block there is no offset to add.
    EXPECT_EQ(loose.getAbsolutePos(), v3f(5, 6, 7));
}

TEST(Rat, TurnsKeepYawWithinOneTurn) {
    // The first step of a rat always turns it by a random amount; aim the start so the turn lands on the
    // yaw to be wrapped.
    const struct {
        f32 reached, wrapped;
    } cases[] = {
        {370.5f, 10.5f}, {-10.5f, -10.5f}, {-370.5f, -10.5f}, {725.0f, 5.0f}, {-359.5f, -359.5f},
    };
    for (const auto &c : cases) {
        srand(99);
        // Skips the draw that the rat makes before the one for its turn.
        rand();
        // The draw gives -100 to 99, so the turn lies between -180 and 178.2 degrees.
        f32 turn = (f32)(rand() % 200 - 100) * 1.8f;
        // Reseeding makes serverStep repeat the draws just predicted.
        srand(99);
        RatObject rat(nullptr, 0, v3f());
        rat.m_yaw = c.reached - turn;
        EXPECT_FALSE(rat.serverStep(0.01f, 0));
        EXPECT_NEAR(rat.m_yaw, c.wrapped, 1e-3) << c.reached;
    }
}

TEST(Rat, DiesWhenPastSixtySecondsWithoutMoving) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    RatObject rat(&block, 0, v3f(80, 80, 80));
    rat.m_age = 59.5f;
    EXPECT_FALSE(rat.serverStep(0.5f, 0)); // exactly 60: lives, falls
    EXPECT_LT(rat.m_pos.Y, 80);

    // Saved after the first step has moved the rat, so the second step can be shown to change
    // nothing.
    v3f pos = rat.m_pos, speed = rat.m_speed;
    // The age is now 60.25. Returning true asks for removal, and it has to happen before any
    // movement.
    EXPECT_TRUE(rat.serverStep(0.25f, 0));
    EXPECT_EQ(rat.m_pos, pos);
    EXPECT_EQ(rat.m_speed, speed);
}

TEST(Rat, JumpsWhenStuckOnTheGround) {
    MapBlock block(nullptr, v3s16(0, 0, 0));
    MapNode stone(CONTENT_STONE);
    for (s16 z = 0; z < 16; z++)
        for (s16 x = 0; x < 16; x++)
            block.setNode(v3s16(x, 0, z), stone);
    // The stone's top is at 5 and the box reaches 2.5 down, so 7.5 stands exactly on the floor.
    RatObject rat(&block, 0, v3f(80, 7.5f, 80));
    rat.m_touching_ground = true; // and it has not moved since m_oldpos
    rat.serverStep(0.1f, 0);
    // Resting on the ground, the rat can only gain height by jumping.
    EXPECT_GT(rat.m_pos.Y, 7.5f);
    EXPECT_FLOAT_EQ(rat.m_jump_timer, 0.9f);
}
