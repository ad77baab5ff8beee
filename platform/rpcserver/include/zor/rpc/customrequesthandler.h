#pragma once

#include <QByteArray>

namespace zor {
namespace rpc {

// Answers the custom requests of clients: writes the reply for a request.
class CustomRequestHandlerBase
{
public:
    virtual ~CustomRequestHandlerBase() = default;
    virtual void handle(const QByteArray& request, QByteArray& reply) = 0;
};

namespace detail {

// Binds a member function of an object as the custom request handler.
template <typename T>
class CustomRequestHandler : public CustomRequestHandlerBase
{
public:
    using Function = void (T::*)(const QByteArray& request, QByteArray& reply);

    CustomRequestHandler(T* object, Function function) : object_(object), function_(function) {}

    void handle(const QByteArray& request, QByteArray& reply) override
    {
        (object_->*function_)(request, reply);
    }

private:
    T* object_;
    Function function_;
};

} // namespace detail
} // namespace rpc
} // namespace zor
