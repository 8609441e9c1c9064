// The target that builds the shared precompiled header (cmake/pch.h) once for every other target.
