#include "mcp/mcp_server.h"
