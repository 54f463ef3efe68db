"""Command line of the creader package: ``python -m creader --help``."""

from creader.cli import main

raise SystemExit(main())
