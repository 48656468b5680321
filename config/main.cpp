// ConfigVelaRV: shows that the Vela RV needs no configuration and closes after 20 seconds.
#include "config_dialog.h"

#include <cstdio>

int main() {
    RegisterConfigResources();
    CConfigVelaRVApp app;
    return app.InitInstance() ? 1 : 0;
}
