// Keeps a library with no sources of its own yet a valid static library.
