#pragma once
// Test controls of the exception server.
namespace DZCrashMachExceptionServerTesting {
// While set, starting the server's thread fails as pthread_create would for lack of resources.
void setThreadCreationFailing(bool failing);
// While set, a server's thread that has just started pauses, once it is the receiver of its ports
// and before it first waits for a request, until this is cleared.
void setPausingOnceStarted(bool pausing);
}  // namespace DZCrashMachExceptionServerTesting
