#pragma once
// Base of every exception the system raises: it can say its class name, because several error
// texts carry it ("500 " + class name + ": " + message).

#include <exception>
#include <string>

namespace platform {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }
    virtual std::string ClassName() const { return "Exception"; }

private:
    std::string message_;
};

// Class name of any exception: ours say it themselves, foreign ones get a generic name.
inline std::string ExceptionClassName(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e))
        return own->ClassName();
    return "Exception";
}

} // namespace platform
