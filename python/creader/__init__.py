"""Python helpers around the native ``_creader`` module."""
