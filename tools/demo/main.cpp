// Stand-in for the application until it exists: shows what the build holds.
#include <zelora_magsensor/version.h>

#include <cstdio>

int main() {
    std::printf("zelora pose runtime %s\n", zelora_magsensor::version());
    return 0;
}
