#pragma once

namespace zor {
namespace kestro {
namespace api2 {

// Identity of one Com connection. Identities compare as integers; the null
// identity (value 0) stands for "no connection".
class ComId
{
public:
    ComId() = default;
    explicit ComId(int value) : value_(value) {}

    static ComId null() { return ComId(); }

    bool isNull() const { return value_ == 0; }
    int value() const { return value_; }
    operator int() const { return value_; }

    bool operator==(const ComId& other) const { return value_ == other.value_; }
    bool operator!=(const ComId& other) const { return value_ != other.value_; }
    bool operator<(const ComId& other) const { return value_ < other.value_; }

private:
    int value_ = 0;
};

} // namespace api2
} // namespace kestro
} // namespace zor
