// The resident supervisor itself ("supervise <mode>"): its loop's hooks
// (loop.h) made of the tunnel's mechanisms. It looks at the clients, samples
// their links into the link history every few seconds, bounds the clients'
// logs, and reconnects the way a page connect does, or with the recorded
// nodes and key when the service cannot be asked.
#pragma once

#include "supervisor/loop.h"

namespace supervisor {

// Runs while it holds supervisor.lock; the exit status.
int supervise(Mode mode);
// Looks at the clients now: every one alive, none refused or stuck.
bool tunnelUp();
// The owner's connect brings a fresh key: refusals counted so far are over.
void forgetKeyRefusals();

}  // namespace supervisor
