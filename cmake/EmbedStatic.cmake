# Placeholder replaced by the static-file embedding step.
set(ORLANE_EMBEDDED_SOURCES "")
