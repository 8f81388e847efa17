// What the standalone fake update server publishes: every area's demo content. Each area adds its
// own call here.
#include "tests/fakes/updateserver/app_update.h"
#include "tests/fakes/updateserver/client_config.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/fakes/updateserver/tarvox.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/fakes/updateserver/vscode_extensions.h"

namespace fakes {

void PublishUpdateServerDemo(UpdateServer& server) {
  PublishAppUpdateDemo(server);
  PublishSoftwareDemo(server);
  PublishClientConfigDemo(server);
  PublishExtensionMirrorDemo(server);
  PublishTarvoxDemo(server);
}

}  // namespace fakes
