#include <cstdio>

int main() {
    std::puts("Tomekeep: the core is built; the window comes in a later version.");
    return 0;
}
