"""Analysis of rpl-eval runs: figures, reports and campaigns."""
