"""`python -m zuziz`: the zuziz command line (see zuziz.cli)."""

import sys

from zuziz.cli import main

sys.exit(main())
