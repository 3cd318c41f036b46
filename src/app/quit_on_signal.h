// Termination signals (SIGTERM from a session's logout or `kill`, SIGINT from
// a terminal, SIGHUP) end the program through its event loop, so the window
// and its components close as after the window's own close.
#pragma once

class QCoreApplication;

void QuitOnTerminationSignals(QCoreApplication& app);
