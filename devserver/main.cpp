// Local stand-in for the Tessaloom server and the identity service. Test and local runs only.
#include <cstdio>

int main()
{
    std::puts("tessaloom-devserver: not built yet");
    return 0;
}
