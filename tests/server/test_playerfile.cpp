// The stored form of players: file names for any name, the file's round trip, damaged files, and the
// store that keeps them in a map directory.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

#include "common/exceptions.h"
#include "items/inventory.h"
#include "server/player.h"
#include "server/playerfile.h"
#include "server/playerstore.h"
#include "storage/keepaside.h"
#include "storage/mapfiles.h"
#include "support/testutil.h"

namespace {

std::string fileOf(Player &player) {
    std::ostringstream os;
    writePlayerFile(os, player);
    return os.str();
}

void fillPlayer(Player &player) {
    player.updateName("Ann_2-x");
    player.setPosition(v3f(-12345.678f, 0.1f, 3e5f));
    player.setPitch(-89.5f);
    player.setYaw(359.99f);
    player.inventory.getList("main")->addItem(3, new MaterialItem(2, 17));
    player.inventory.getList("main")->addItem(31, new ToolItem("MesePick", 1234));
    player.inventory.getList("craft")->addItem(4, new MaterialItem(1, 99));
}

} // namespace

TEST(PlayerFile, FileNamesAreSafeAndDistinct) {
    const struct {
        std::string name, file;
    } cases[] = {
        {"Ann_2-x", "Ann_2-x"},
        {"", "%00"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"../../etc", "%2E%2E%2F%2E%2E%2Fetc"},
        {"a/b", "a%2Fb"},
        {"%41", "%2541"},
        {"A", "A"},
        {"a b\n\x7f\xff", "a%20b%0A%7F%FF"},
        {"<not set>", "%3Cnot%20set%3E"},
    };
    std::set<std::string> files;
    for (const auto &c : cases) {
        EXPECT_EQ(playerFileName(c.name), c.file) << c.name;
        files.insert(playerFileName(c.name));
    }
    EXPECT_EQ(files.size(), sizeof(cases) / sizeof(cases[0]));
}

TEST(PlayerFile, RoundTripKeepsEverything) {
    ServerRemotePlayer player;
    fillPlayer(player);
    std::string text = fileOf(player);

    ServerRemotePlayer read;
    std::istringstream is(text);
    readPlayerFile(is, read);
    EXPECT_STREQ(read.getName(), "Ann_2-x");
    EXPECT_EQ(read.getPosition().X, player.getPosition().X);
    EXPECT_EQ(read.getPosition().Y, player.getPosition().Y);
    EXPECT_EQ(read.getPosition().Z, player.getPosition().Z);
    EXPECT_EQ(read.getPitch(), player.getPitch());
    EXPECT_EQ(read.getYaw(), player.getYaw());
    EXPECT_EQ(fileOf(read), text);

    // Every byte a name may hold survives the file.
    std::string odd;
    for (int c = 1; c < 20; c++)
        odd += (char)(c * 13);
    player.updateName(odd.c_str());
    std::istringstream is2(fileOf(player));
    readPlayerFile(is2, read);
    EXPECT_EQ(std::string(read.getName()), std::string(player.getName()));
}

TEST(PlayerFile, DamagedFilesAreRefusedAndLeaveThePlayerAsItWas) {
    ServerRemotePlayer source;
    fillPlayer(source);
    std::string good = fileOf(source);
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    const std::string cases[] = {
        "",
        "cubeyard player 2\n",
        good.substr(0, good.size() / 2),
        replaced("name Ann_2-x", "name Ann%2"),
        replaced("name Ann_2-x", "name Ann%41"),
        replaced("name Ann_2-x", "name Ann%00"),
        replaced("name Ann_2-x", "name A.nn"),
        replaced("name Ann_2-x", "name " + std::string(20, 'a')),
        replaced("position -12345.6777", "position nan"),
        replaced("position -12345.6777", "position 1e30"),
        replaced("position -12345.6777", "position 12x"),
        replaced("pitch -89.5", "pitch inf"),
        replaced("List main 32", "List main 4000"),
        replaced("List craft 9", "List other 9"),
        replaced("MaterialItem 2 17", "MaterialItem 2 100"),
        replaced("MaterialItem 2 17", "MaterialItem 2 0"),
        good + "List extra 3\n",
    };
    for (const std::string &text : cases) {
        ServerRemotePlayer player;
        std::string before = fileOf(player);
        std::istringstream is(text);
        EXPECT_THROW(readPlayerFile(is, player), SerializationError) << text;
        EXPECT_EQ(fileOf(player), before) << text;
    }
}

TEST(PlayerStore, SavesWhatChangedAndLoadsItBack) {
    MemoryMapFiles files;
    files.createDir("m");
    PlayerStore store(files, "m");
    ServerRemotePlayer ann;
    fillPlayer(ann);
    EXPECT_FALSE(store.load(ann)); // nothing stored: the player stays as it is
    ASSERT_TRUE(store.save(ann));
    std::string path = "m/players/" + playerFileName(ann.getName());
    ASSERT_EQ(files.m_files.count(path), 1u);
    EXPECT_EQ(files.m_files[path], fileOf(ann));

    // Unchanged, it is not written again; changed, it is.
    files.m_files[path] = "stale";
    ASSERT_TRUE(store.save(ann));
    EXPECT_EQ(files.m_files[path], "stale");
    ann.setYaw(10);
    ASSERT_TRUE(store.save(ann));
    EXPECT_EQ(files.m_files[path], fileOf(ann));

    ServerRemotePlayer back;
    back.updateName(ann.getName());
    PlayerStore restarted(files, "m");
    ASSERT_TRUE(restarted.load(back));
    EXPECT_EQ(fileOf(back), fileOf(ann));
}

TEST(PlayerStore, ADamagedFileIsKeptAsideAndThePlayerStartsFresh) {
    MemoryMapFiles files;
    files.createDir("m");
    files.createDir("m/players");
    const std::string damaged = "cubeyard player 1\nname ann\nposition 1 2\n";
    files.m_files["m/players/ann"] = damaged;
    PlayerStore store(files, "m");
    ServerRemotePlayer ann;
    ann.updateName("ann");
    std::string fresh = fileOf(ann);
    {
        LogCapture log;
        EXPECT_FALSE(store.load(ann));
        EXPECT_NE(log.text().find("WARNING: Invalid player file \"m/players/ann\""), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("kept as \"m/players/.ann.damaged-1\""), std::string::npos) << log.text();
    }
    EXPECT_EQ(fileOf(ann), fresh);
    EXPECT_EQ(files.m_files["m/players/.ann.damaged-1"], damaged);
    ASSERT_TRUE(store.save(ann));
    EXPECT_EQ(files.m_files["m/players/ann"], fresh);
    EXPECT_EQ(files.m_files["m/players/.ann.damaged-1"], damaged);

    // Another file of the same name, damaged too, when no more copies can be kept: it stays where it is and
    // nothing writes over it.
    for (unsigned n = 2; n <= KEEP_ASIDE_MAX_COPIES; n++)
        files.m_files["m/players/.ann.damaged-" + std::to_string(n)] = "";
    files.m_files["m/players/ann"] = damaged;
    PlayerStore again(files, "m");
    ServerRemotePlayer ann2;
    ann2.updateName("ann");
    LogCapture log;
    EXPECT_FALSE(again.load(ann2));
    EXPECT_NE(log.text().find("never written over"), std::string::npos) << log.text();
    EXPECT_FALSE(again.save(ann2));
    EXPECT_EQ(files.m_files["m/players/ann"], damaged);
}

TEST(PlayerStore, AFileOfAnotherNameOrTooLargeIsRefused) {
    MemoryMapFiles files;
    files.createDir("m");
    files.createDir("m/players");
    ServerRemotePlayer bob;
    bob.updateName("bob");
    files.m_files["m/players/ann"] = fileOf(bob);
    files.m_files["m/players/cid"] = std::string(PLAYER_FILE_MAX_SIZE + 1, 'x');
    PlayerStore store(files, "m");
    for (const char *name : {"ann", "cid"}) {
        ServerRemotePlayer p;
        p.updateName(name);
        LogCapture log;
        EXPECT_FALSE(store.load(p)) << name;
        EXPECT_EQ(files.m_files.count(std::string("m/players/.") + name + ".damaged-1"), 1u) << name;
    }
}

// Saving in two halves: queueSave touches no file, writeQueued writes. A write that fails is logged and the
// player stays changed, so the next save writes it; a write queued before the player left still goes.
TEST(PlayerStore, QueuedWritesTouchNoFileUntilWrittenAndAFailedOneIsTriedAgain) {
    MemoryMapFiles files;
    files.createDir("m");
    files.m_files["m/players"] = "in the way"; // the players directory cannot be made
    PlayerStore store(files, "m");
    ServerRemotePlayer ann;
    fillPlayer(ann);
    std::string path = "m/players/" + playerFileName(ann.getName());

    ASSERT_TRUE(store.queueSave(ann));
    EXPECT_TRUE(store.hasQueued());
    EXPECT_EQ(files.m_files.count(path), 0u);
    {
        LogCapture log;
        EXPECT_FALSE(store.writeQueued());
        EXPECT_NE(log.text().find("ERROR: Cannot save player Ann_2-x: mkdir \"m/players\""),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("; trying again at the next save"), std::string::npos) << log.text();
    }
    EXPECT_FALSE(store.hasQueued());

    // Unchanged since, the player is still written at the next save.
    files.m_files.erase("m/players");
    ASSERT_TRUE(store.queueSave(ann));
    EXPECT_EQ(files.m_files.count(path), 0u);
    ASSERT_TRUE(store.writeQueued());
    EXPECT_EQ(files.m_files[path], fileOf(ann));
    ASSERT_TRUE(store.queueSave(ann));
    EXPECT_FALSE(store.hasQueued()); // written as it is

    // Changed and gone before the write: the write goes all the same.
    ann.setYaw(10);
    ASSERT_TRUE(store.queueSave(ann));
    store.forget(ann.getName());
    ASSERT_TRUE(store.writeQueued());
    EXPECT_EQ(files.m_files[path], fileOf(ann));
}

// Writing in turns: a bound of no time writes one player and leaves the others queued. A player who joins
// again before their write went gets what is queued, not the older file, and the write still goes.
TEST(PlayerStore, WritesInTurnsAndAJoinBeforeTheWriteGetsWhatIsQueued) {
    MemoryMapFiles files;
    files.createDir("m");
    PlayerStore store(files, "m");
    ServerRemotePlayer ann, bob;
    fillPlayer(ann);
    bob.updateName("bob");
    ASSERT_TRUE(store.save(ann)); // on disk as it was
    ann.setYaw(10);
    ann.setPosition(v3f(1, 2, 3));
    ASSERT_TRUE(store.queueSave(ann));
    ASSERT_TRUE(store.queueSave(bob));
    store.forget(ann.getName()); // left

    const auto no_time = std::chrono::steady_clock::duration::zero();
    std::string ann_path = "m/players/" + playerFileName(ann.getName());
    std::string bob_path = "m/players/" + playerFileName(bob.getName());
    ASSERT_TRUE(store.writeQueued(no_time)); // "Ann_2-x" comes before "bob"
    EXPECT_EQ(files.m_files[ann_path], fileOf(ann));
    EXPECT_EQ(files.m_files.count(bob_path), 0u);
    EXPECT_TRUE(store.hasQueued());

    // bob left, and is back before his write went.
    bob.setYaw(45);
    ASSERT_TRUE(store.queueSave(bob));
    store.forget(bob.getName());
    ServerRemotePlayer back;
    back.updateName("bob");
    ASSERT_TRUE(store.load(back));
    EXPECT_EQ(fileOf(back), fileOf(bob));
    ASSERT_TRUE(store.writeQueued(no_time));
    EXPECT_EQ(files.m_files[bob_path], fileOf(bob));
    EXPECT_FALSE(store.hasQueued());
    // What was written is remembered again: unchanged, it is not queued anew.
    ASSERT_TRUE(store.queueSave(back));
    EXPECT_FALSE(store.hasQueued());
}
