// Test-only control of the P2P service: the calls it makes on phone sessions replaced by a test's
// own (null restores the streaming server's), so that a send step or a command can be run on
// scripted send-ring figures and its replies looked at; and a seam in a phone's disconnect.
#pragma once

#include "app/p2p/ko_p2p_internal.h"

inline void ko_p2p_test_use_session_ops(const ko_p2p::session_ops *ops)
{
    static const ko_p2p::session_ops *const real = ko_p2p::g_session_ops.load();
    ko_p2p::g_session_ops.store(ops ? ops : real);
}

// Called by the disconnect hook right after it closed the phone's session, its slot already free: a
// test that defines it holds a hook there while the service stops or another phone links. The product defines
// nothing and the call is skipped.
extern "C" void ko_p2p_test_disconnect_closed(vasq_session *s) __attribute__((weak));

// Called by the retry thread when it is about to start the streaming server, before it takes the
// server's lock: a test that defines it holds the start there while the service stops.
extern "C" void ko_p2p_test_server_init_due(void) __attribute__((weak));
