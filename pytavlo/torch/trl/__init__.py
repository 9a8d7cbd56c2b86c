"""Reinforcement-learning losses for token-generating torch models: PPO (`castelby`, with
`gae_advantage`), GRPO (`dunnivar`, with `grpo_advantage`) and the sigmoid form of DPO (`lindhurst`).

They take torch tensors and torch modules directly. The logits at position p score the token at
position p + 1.
"""
