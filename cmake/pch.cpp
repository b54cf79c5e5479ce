// Nothing of its own: the target that builds the shared precompiled headers.
