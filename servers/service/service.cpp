#include "service/service.h"

#include <cstdio>

namespace nubo::service {

int run(int, char**) {
  std::fputs("nubo-server service: not built yet\n", stderr);
  return 2;
}

}  // namespace nubo::service
