// The web map's players feed: names escaped for JSON whatever bytes a client sent, positions in nodes, and
// nothing private.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "server/playersjson.h"

namespace {

TEST(PlayersJson, Strings) {
    const struct {
        std::string bytes, json;
    } cases[] = {
        {"alice", "\"alice\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x00\x01\n\x1f\x7f", 5), "\"\\u0000\\u0001\\u000a\\u001f\\u007f\""},
        {"</script>&", "\"\\u003c/script\\u003e\\u0026\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},              // é: kept
        {"\xe2\x82\xac\xf0\x9f\x99\x82", "\"\xe2\x82\xac\xf0\x9f\x99\x82\""}, // 3 and 4 bytes
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"\xff", "\"\\ufffd\""},
        {"a\xc3", "\"a\\ufffd\""},                    // cut short
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},           // overlong "/"
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""}, // overlong, 3 bytes
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // above U+10FFFF
        {"\x80x", "\"\\ufffdx\""},                    // a lone continuation byte
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jsonString(c.bytes), c.json) << c.json;
}

PlayerInfo player(u16 id, const char *name, v3f position) {
    PlayerInfo p;
    p.id = id;
    snprintf(p.name, sizeof(p.name), "%s", name);
    p.position = position;
    p.address = Address(127, 0, 0, 7, 40123);
    p.avg_rtt = 0.25f;
    return p;
}

TEST(PlayersJson, List) {
    EXPECT_EQ(playersJson({}), "{\"players\":[]}\n");
    std::list<PlayerInfo> players = {player(2, "alice", v3f(123, 45, -75)), player(3, "b\"ob", v3f(-5, 0, 1)),
                                     player(4, "nan", v3f(NAN, 0, 0)), player(5, "inf", v3f(0, INFINITY, 0))};
    const std::string json = playersJson(players);
    EXPECT_EQ(json, "{\"players\":[{\"name\":\"alice\",\"x\":12.30,\"y\":4.50,\"z\":-7.50},"
                    "{\"name\":\"b\\\"ob\",\"x\":-0.50,\"y\":0.00,\"z\":0.10}]}\n");
    // Nothing private: no address, port, peer id or round-trip time.
    for (const char *secret : {"127", "40123", "0.25", "rtt", "id", "address"})
        EXPECT_EQ(json.find(secret), std::string::npos) << secret;
}

TEST(PlayersJson, NamesFilledToTheEnd) {
    // A name field without its terminating zero is read to its end, never beyond.
    std::list<PlayerInfo> players(1, player(2, "", v3f(0, 0, 0)));
    memset(players.front().name, 'x', sizeof(players.front().name));
    EXPECT_EQ(playersJson(players), "{\"players\":[{\"name\":\"" + std::string(PLAYERNAME_SIZE, 'x') +
                                        "\",\"x\":0.00,\"y\":0.00,\"z\":0.00}]}\n");
}

} // namespace
