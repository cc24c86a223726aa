// A network of the fuzz target's own: the targets that open sockets call
// EnterPrivateNetwork before any socket or thread, so that nothing they send
// or bind reaches the machine's network or collides with other programs.
#ifndef VOLO_TESTS_FUZZ_PRIVATE_NETWORK_H_
#define VOLO_TESTS_FUZZ_PRIVATE_NETWORK_H_

// Moves the calling thread into a new network namespace whose only interface,
// the loopback, is up; threads it starts later inherit it. Needs root.
// Throws std::runtime_error when it cannot.
void EnterPrivateNetwork();

#endif  // VOLO_TESTS_FUZZ_PRIVATE_NETWORK_H_
