"""The variational quantum classifier, its quantum kernel and its two-class toy data set."""
