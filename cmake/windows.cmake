# The Windows program and its Win32 services (cross-built with MinGW-w64).
