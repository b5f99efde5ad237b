#pragma once

#include <QByteArray>
#include <optional>
#include <vector>

namespace kelvane::test {

// Sets or removes environment variables of this process and puts every one back as it was on destruction.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();

    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // nullopt removes the variable.
    void Set(const char* name, const std::optional<QByteArray>& value);

private:
    struct Saved {
        const char* name;
        std::optional<QByteArray> value;
    };
    std::vector<Saved> saved_;
};

}  // namespace kelvane::test
