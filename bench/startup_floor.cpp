// The floor of the agent's start-up: a program that does nothing, linked to every library the agent
// links, so that what it costs is loading them.
int main() {
    return 0;
}
