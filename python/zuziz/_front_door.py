"""What the databases that zuziz's own tools create (`zuziz ingest`,
`zuziz serve`, the sharded collection's shards and the demo) set beside the
library's defaults. DatabaseConfig's own defaults stay as they are."""

# These tools store text embeddings. On the text-like set of `bench/run ann`
# (LSA of prose, 384-d, cosine, 30k) the graph walk on int8 codes answers
# more queries per CPU second than the float walk at equal recall (1.28x at
# recall 0.95, 1.01x at 0.99) and builds in 0.72x the CPU time; the
# distances returned are the float distances either way.
HNSW_QUANTIZATION = "int8"
