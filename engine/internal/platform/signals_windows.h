// The console control handler of SignalContext, reachable for tests.
// Internal to the module.
#pragma once

namespace trawld::platform {

// What the handler does with one console control event (CTRL_C_EVENT,
// CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
// CTRL_SHUTDOWN_EVENT): cancels the live SignalContext, if there is one
// (later events find it cancelled and are absorbed), and reports whether
// the event is one of ours. The handler itself then answers TRUE, so the
// default handler never ends the process.
bool handleConsoleEvent(unsigned long event);

}  // namespace trawld::platform
