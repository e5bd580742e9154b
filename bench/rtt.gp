# Round-trip percentiles against the number of pairs, from relaybench's rtt.dat:
#   gnuplot -e "datafile='rtt.dat'; outfile='rtt.png'" bench/rtt.gp
if (!exists("datafile")) datafile = 'rtt.dat'
if (!exists("outfile")) outfile = 'rtt.png'
set terminal pngcairo size 900,560 font "sans,10"
set output outfile
set title "Round trip of a small TTY message, user -> device -> user"
set xlabel "pairs exchanging at once"
set ylabel "round trip (µs)"
set logscale xy
set grid xtics ytics mytics
set key top left
set xtics (1, 10, 100, 1000, 10000)
set format y "%.0f"
set style line 1 lc rgb "#c0392b" lw 2
set style line 2 lc rgb "#2471a3" lw 2
set style line 3 lc rgb "#229954" lw 2
plot datafile using 1:2  with linespoints ls 1 dt 1 pt 7 title "didir p50", \
     ''       using 1:3  with linespoints ls 1 dt 2 pt 7 title "didir p90", \
     ''       using 1:4  with linespoints ls 1 dt 3 pt 7 title "didir p99", \
     ''       using 1:5  with linespoints ls 2 dt 1 pt 5 title "nginx p50", \
     ''       using 1:6  with linespoints ls 2 dt 2 pt 5 title "nginx p90", \
     ''       using 1:7  with linespoints ls 2 dt 3 pt 5 title "nginx p99", \
     ''       using 1:8  with linespoints ls 3 dt 1 pt 9 title "direct p50", \
     ''       using 1:9  with linespoints ls 3 dt 2 pt 9 title "direct p90", \
     ''       using 1:10 with linespoints ls 3 dt 3 pt 9 title "direct p99"
