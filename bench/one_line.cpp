// The second program fanout is measured against, beside its floor: a C++
// program built like fanout that starts, writes one string with a single
// insertion into std::cout and exits, so that what it costs is the cost of
// starting and ending any such program. It writes as many bytes as fanout
// does, in an order fanout's rules allow, so that the two differ only in what
// fanout does with threads and tasks.

#include <iostream>

int main() {
  std::cout << "\n  started thread\n  msg #1\n  msg #2\n  msg #3\n  msg #4"
               "\n  msg #5\n\n  started one thread for each item\n  msg #1"
               "\n  msg #2\n  msg #3\n  msg #4\n  msg #5\n\n";
}
