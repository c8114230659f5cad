#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace devserver {

// The stand-in's state on disk (users, sessions, tasks), so that a restart keeps sign-ins and tasks.
// One JSON document, replaced atomically on every save.
class StateFile {
public:
    explicit StateFile(std::string path)
        : m_path(std::move(path))
    {}

    const std::string &path() const { return m_path; }

    struct Missing {};
    // The saved document, Missing when there is no file yet, or an error text.
    std::variant<nlohmann::json, Missing, std::string> load() const;
    // An error text when the document could not be written.
    std::optional<std::string> save(const nlohmann::json &state) const;

private:
    std::string m_path;
};

}  // namespace devserver
