#pragma once

#include <functional>

namespace platformtest {

// Calls step (for example Com::processEvents) and delivers the Qt events every
// 5 ms until done() holds or timeoutMs passed; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000,
               const std::function<void()>& step = {});

} // namespace platformtest
