/*
 * Reads and writes the state document at m_path. load tells a file that does not exist (Missing)
 * apart from one that cannot be opened or holds no JSON object. save writes a sibling ".tmp" file,
 * syncs and closes it, then renames it over the target, so a reader sees either the old or the new
 * document. Every failure removes the temporary file.
 */
#include "StateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace devserver {

std::variant<nlohmann::json, StateFile::Missing, std::string> StateFile::load() const
{
    std::ifstream file(m_path, std::ios::binary);
    if (!file) {
        // Only ENOENT means no file yet; any other errno, such as a permission error, becomes an
        // error text.
        if (errno == ENOENT)
            return Missing{};
        return m_path + ": " + std::strerror(errno);
    }
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json state = nlohmann::json::parse(text.str(), nullptr, false);
    if (state.is_discarded() || !state.is_object())
        return m_path + ": not a JSON object";
    return state;
}

std::optional<std::string> StateFile::save(const nlohmann::json &state) const
{
    const std::string temporary = m_path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return temporary + ": " + std::strerror(errno);
    const std::string text = state.dump(2) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string error = temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        written += std::size_t(n);
    }
    const bool synced = ::fsync(fd) == 0;
    // errno is saved before close, which may overwrite it, so a failed fsync still reports its own
    // cause.
    const int syncError = errno;
    if (::close(fd) != 0 || !synced) {
        const std::string error = temporary + ": " + std::strerror(synced ? errno : syncError);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
        const std::string error = m_path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    return std::nullopt;
}

}  // namespace devserver
