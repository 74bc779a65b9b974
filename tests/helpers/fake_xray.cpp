// Stand-in for the proxy core: stays alive until killed.
#include <windows.h>

int main() {
  for (;;) ::Sleep(1000);
}
