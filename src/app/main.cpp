/*
 * Hands control to the application's Main and returns its exit code.
 */
#include "app/startup.h"

int main() { return orlane::app::Main(); }
