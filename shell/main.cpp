#include "app.h"

int main() { nubo::run(); }
