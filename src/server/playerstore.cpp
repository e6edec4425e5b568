/*
 * Moves player data between live Player objects and text held per name, using three tables: what
 * the disk is known to hold, what waits to be written, and which names must not be written.
 * Loading and successful writes fill the first table, and queueSave compares against it to skip
 * unchanged players. An entry therefore goes into it only once the file really has that content.
 */
#include "server/playerstore.h"

#include <iterator>
#include <sstream>

#include "common/debug.h"
#include "common/exceptions.h"
#include "common/utility.h"
#include "server/player.h"
#include "server/playerfile.h"
#include "storage/keepaside.h"
#include "storage/mapfiles.h"

PlayerStore::PlayerStore(MapFiles &files, const std::string &savedir)
    : m_files(files), m_dir(savedir + "/players") {}

std::string PlayerStore::pathOf(const std::string &name) const {
    return m_dir + "/" + playerFileName(name);
}

bool PlayerStore::load(Player &player) {
    std::string name = player.getName();
    std::string path = pathOf(name);
    // A player back before the file of their leaving was written: that file is what they left with.
    auto queued = m_queued.find(name);
    std::string content;
    if (queued != m_queued.end()) {
        content = queued->second.content;
    } else {
        std::unique_ptr<std::istream> is = m_files.openRead(path);
        if (!is)
            return false;
        char buffer[4096];
        // The last read usually comes up short and fails the stream, yet its bytes still count,
        // hence the test on gcount. Reading ends once the limit is passed, so an oversized file
        // costs at most one extra buffer of memory.
        while (content.size() <= PLAYER_FILE_MAX_SIZE && is->read(buffer, sizeof(buffer)).gcount() > 0)
            content.append(buffer, (size_t)is->gcount());
    }
    try {
        if (content.size() > PLAYER_FILE_MAX_SIZE)
            throw SerializationError("Player file is too large");
        // Parsing goes into a scratch player, so an exception halfway through leaves the caller's
        // player untouched.
        ServerRemotePlayer stored;
        std::istringstream text(content);
        readPlayerFile(text, stored);
        if (name != stored.getName())
            throw SerializationError("Player file holds another name");
        player.setPosition(stored.getPosition());
        player.setPitch(stored.getPitch());
        player.setYaw(stored.getYaw());
        player.inventory = stored.inventory;
    } catch (SerializationError &e) {
        if (queued != m_queued.end()) {
            // Not on the disk yet: nothing to keep aside.
            dstream << getTimestamp() << ": WARNING: Invalid queued player file \"" << path << "\" ("
                    << e.what() << "); the player starts fresh." << std::endl;
            return false;
        }
        std::string kept = keepAside(m_files, path);
        // From here on queueSave refuses changed content for this name; no method takes a name out
        // of the set again.
        if (kept.empty())
            m_unwritable.insert(name);
        dstream << getTimestamp() << ": WARNING: Invalid player file \"" << path << "\" (" << e.what()
                << "), "
                << (kept.empty() ? "left in place (" + m_files.lastError() + "), never written over"
                                 : "kept as \"" + kept + "\"")
                << "; the player starts fresh." << std::endl;
        return false;
    }
    // The file doesn't hold this content yet, so m_written must wait for writeQueued. Setting the
    // flag undoes an earlier forget.
    if (queued != m_queued.end())
        queued->second.remember = true; // remembered once written
    else
        m_written[name] = content;
    return true;
}

bool PlayerStore::queueSave(Player &player) {
    std::ostringstream os;
    writePlayerFile(os, player);
    std::string content = os.str();
    std::string name = player.getName();
    auto it = m_written.find(name);
    // Example: the file holds A, B is queued, and the player is back to A. Dropping B is enough,
    // whereas leaving it would store outdated content.
    if (it != m_written.end() && it->second == content) {
        // Changed back before a queued write went: the stored file is already right.
        m_queued.erase(name);
        return true;
    }
    if (m_unwritable.count(name))
        return false; // its damaged file is still in the way
    m_queued[name] = QueuedWrite{content, true};
    return true;
}

bool PlayerStore::writeQueued(std::chrono::steady_clock::duration bound) {
    auto start = std::chrono::steady_clock::now();
    bool all = true;
    bool first = true;
    // The erase also runs after continue, so a failed write leaves the queue too; m_written keeps
    // the old content, and the next queueSave sees a difference. Only break leaves entries queued.
    for (auto i = m_queued.begin(); i != m_queued.end(); i = m_queued.erase(i), first = false) {
        if (!first && std::chrono::steady_clock::now() - start >= bound)
            break;
        const std::string &name = i->first;
        if (!m_files.createDir(m_dir) || !m_files.replaceFile(pathOf(name), i->second.content)) {
            dstream << getTimestamp() << ": ERROR: Cannot save player " << escapeForLog(name) << ": "
                    << m_files.lastError() << "; trying again at the next save" << std::endl;
            all = false;
            continue;
        }
        if (i->second.remember)
            m_written[name] = i->second.content;
    }
    return all;
}

bool PlayerStore::save(Player &player) {
    bool queued = queueSave(player);
    // writeQueued stands first so that it runs even when this player was refused.
    return writeQueued() && queued;
}

void PlayerStore::forget(const std::string &name) {
    m_written.erase(name);
    auto queued = m_queued.find(name);
    // Otherwise the late write would put the departed player's name back into m_written.
    if (queued != m_queued.end())
        queued->second.remember = false;
}
