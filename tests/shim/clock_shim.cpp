// Placeholder until the clock shim lands.
extern "C" int zavez_clock_shim_placeholder() { return 0; }
