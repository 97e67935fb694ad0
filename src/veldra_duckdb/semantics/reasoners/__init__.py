from . import graph
from . import prescriptive
from . import predictive
