// The precompiled header's own translation unit: the test executables reuse what it
// builds, so it holds no code of its own.
